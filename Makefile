# Developer commands; the package itself builds with R CMD INSTALL alone.
.PHONY: test sanitize valgrind memcheck-ci

test:
	bash tools/test.sh

# The whole test suite against an ASan + UBSan build of the compiled code.
sanitize:
	bash tools/sanitize.sh

# The whole test suite under valgrind memcheck.
valgrind:
	bash tools/valgrind.sh

# The subset CI runs.
memcheck-ci:
	bash tools/memcheck-ci.sh
