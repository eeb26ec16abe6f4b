# Builds inst/extdata/bq_ehgdp_comparison.rds, the comparison of distance
# models the vignette shows on real data: twelve populations of adegenet's
# eHGDP (the first six microsatellites), geography from their coordinates
# and the absolute latitude as a stand-in for climate. Some of its fold fits
# run for more than 100,000 iterations, half an hour on four cores, too long
# for every build of the vignette. With a budget of 64,000 two of the twenty
# fits had not converged; with 128,000 one has not (the model without
# distance in fold 4, split R-hat 1.014). The data are prepared as
# in the vignette's chunk "ehgdp-data". Run from the package root with the
# package installed:
#   Rscript data-raw/bq_ehgdp_comparison.R

library(Brannoquil)
invisible(requireNamespace("adegenet", quietly = TRUE))
future::plan(future::multisession,
             workers = as.integer(Sys.getenv("BRANNOQUIL_WORKERS", max(1L, parallel::detectCores() - 1L))))

data("eHGDP", package = "adegenet")
info <- eHGDP@other$popInfo
chosen <- c("San", "MbutiPygmy", "Yoruba", "BantuKenya", "Mozabite", "Bedouin",
            "French", "Russian", "Makrani", "Han", "Yakut", "Japanese")
row <- match(chosen, info$Population)
people <- eHGDP[pop = as.character(info$Label[row]),
                loc = adegenet::locNames(eHGDP)[1:6], drop = TRUE]
adegenet::popNames(people) <- info$Population[match(adegenet::popNames(people), info$Label)]
counts <- lapply(adegenet::seploc(adegenet::genind2genpop(people, quiet = TRUE)),
                 adegenet::tab)
sites <- data.frame(lon = info$Longitude[row], lat = info$Latitude[row],
                    abs_latitude = abs(info$Latitude[row]), row.names = chosen)
distances <- bq_environment(sites)

started <- Sys.time()
cmp <- bq_compare(counts, distances = distances, seed = 21, budget = 128000,
                  transform = "table", progress = TRUE)
message(format(round(difftime(Sys.time(), started, units = "mins"), 1)))
print(cmp)
saveRDS(cmp, file.path("inst", "extdata", "bq_ehgdp_comparison.rds"))
