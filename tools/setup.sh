#!/usr/bin/env bash
# Installs what Brannoquil needs on a fresh machine (Debian's r-cran-*
# packages when we are root and apt-get is there, CRAN otherwise), then
# installs the package itself into build/lib inside the checkout. A package
# Debian does not carry (vcfR) comes from CRAN even as root, with only the
# dependencies Debian lacks. Without root, what CRAN gives goes into the first
# writable library on R's path, or into build/lib when there is none (a
# fresh account's personal library does not exist yet).
set -euo pipefail
cd "$(dirname "$0")/.."

# Imports first, then what the tests and optional features use.
R_PKGS="coda cli filelock generics ggplot2 testthat withr future future.apply progressr posterior adegenet callr knitr rmarkdown bayesplot future.batchtools batchtools loo sf vcfR pkgdown"
# vcfR's imports that Debian carries, so that CRAN builds only what it lacks.
VCFR_DEBS="r-cran-ape r-cran-dplyr r-cran-magrittr r-cran-rcpp r-cran-stringr r-cran-tibble r-cran-vegan r-cran-viridislite"

mkdir -p build/lib
missing=$(R_PKGS="$R_PKGS" Rscript -e '.libPaths(c("build/lib", .libPaths()));
  p <- strsplit(Sys.getenv("R_PKGS"), " ")[[1]];
  cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])')

if [ -n "$missing" ]; then
  echo "installing R packages: $missing"
  cran="$missing"
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    debs=""
    cran=""
    for p in $missing; do
      deb="r-cran-$(echo "$p" | tr 'A-Z' 'a-z')"
      if apt-cache show "$deb" >/dev/null 2>&1; then
        debs="$debs $deb"
      else
        cran="$cran $p"
        [ "$p" = vcfR ] && debs="$debs $VCFR_DEBS"
      fi
    done
    # shellcheck disable=SC2086
    [ -z "$debs" ] || apt-get install -y -qq --no-install-recommends $debs >/dev/null
  fi
  if [ -n "${cran// /}" ]; then
    echo "installing from CRAN: $cran"
    R_PKGS="$cran" Rscript -e 'p <- strsplit(trimws(Sys.getenv("R_PKGS")), " +")[[1]];
      writable <- .libPaths()[file.access(.libPaths(), 2L) == 0L];
      lib <- if (length(writable)) writable[[1]] else "build/lib";
      install.packages(p, lib = lib, repos = c(CRAN = "https://cloud.r-project.org"));
      .libPaths(c(lib, .libPaths()));
      ok <- vapply(p, requireNamespace, logical(1), quietly = TRUE);
      if (!all(ok)) stop("could not install ", paste(p[!ok], collapse = ", "))'
  fi
fi

R CMD INSTALL --preclean --no-test-load --library=build/lib . >build/install.log 2>&1 || {
  cat build/install.log; exit 1; }
echo "Brannoquil installed into build/lib"
