# Shared by the memory-check scripts (sourced, not run).  Installs the
# package from a copy of the checkout, so objects built with special flags
# never mix with those of an ordinary install in src/.

# bq_install_copy <work dir> <user Makevars file or ""> -> library in <work dir>/lib
bq_install_copy() {
  local work=$1 makevars=$2
  rm -rf "$work/src-copy" "$work/lib"
  mkdir -p "$work/src-copy" "$work/lib"
  tar -c --exclude=./build --exclude=./.git --exclude='*.o' --exclude='*.so' \
      --exclude=./src/Makevars . | tar -x -C "$work/src-copy"
  if ! R_MAKEVARS_USER=${makevars:-/dev/null} \
       R CMD INSTALL --preclean --no-test-load --library="$work/lib" \
       "$work/src-copy" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    return 1
  fi
}
