#!/usr/bin/env bash
# Installs what Brannoquil needs on a fresh machine (Debian's r-cran-*
# packages when we are root and apt-get is there, CRAN otherwise), then
# installs the package itself into build/lib inside the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."

# Imports first, then what the tests and optional features use.
R_PKGS="coda cli filelock testthat withr future future.apply progressr posterior adegenet callr knitr rmarkdown bayesplot future.batchtools batchtools loo sf"

missing=$(R_PKGS="$R_PKGS" Rscript -e 'p <- strsplit(Sys.getenv("R_PKGS"), " ")[[1]];
  cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])')

if [ -n "$missing" ]; then
  echo "installing R packages: $missing"
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    debs=""
    for p in $missing; do debs="$debs r-cran-$(echo "$p" | tr 'A-Z' 'a-z')"; done
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $debs >/dev/null
  else
    R_PKGS="$missing" Rscript -e 'install.packages(strsplit(Sys.getenv("R_PKGS"), " ")[[1]],
      repos = c(CRAN = "https://cloud.r-project.org"))'
  fi
fi

mkdir -p build/lib
R CMD INSTALL --preclean --no-test-load --library=build/lib . >build/install.log 2>&1 || {
  cat build/install.log; exit 1; }
echo "Brannoquil installed into build/lib"
