# Units of the distances in pictures: those the user gives, else those the
# package knows because it computed the distances itself (kilometres for
# great-circle distances, the CRS's unit for projected sf points). A matrix
# given as such carries no unit, so its axes say none unless asked.

# The unit of each distance of a fit's data, named by distance code; NA
# where it is not known.
bq_fit_units <- function(fit) {
  chain <- bq_fit_chains(fit)[[1L]]
  bq_site_units(chain$layout$sites, bq_distance_names(fit))
}

bq_site_units <- function(sites, names) {
  out <- stats::setNames(rep(NA_character_, length(names)), names(names))
  for (code in intersect(names(sites), names(out))) {
    unit <- sites[[code]]$unit
    if (!is.null(unit)) out[[code]] <- unit
  }
  out
}

# `units` of a picture: NULL for the known ones, a single string for every
# distance, or strings named by the distances' names or codes (those left
# out keep their known unit). Returns one unit per distance code.
bq_check_units <- function(units, known, names) {
  if (is.null(units)) return(known)
  if (!is.character(units) || !length(units) || anyNA(units)) {
    bq_abort("units", "must be a character string, or strings named by the distances (",
             paste(names, collapse = ", "), "), not ", bq_describe(units), ".")
  }
  out <- known
  key <- names(units)
  if (is.null(key)) {
    if (length(units) != 1L) {
      bq_abort("units", sprintf(paste(
        "must be one string for every distance, or strings named by the",
        "distances (%s); %d unnamed strings were given."),
        paste(names, collapse = ", "), length(units)))
    }
    out[] <- units
    return(out)
  }
  code <- ifelse(key %in% names(names), key, names(names)[match(key, names)])
  if (anyNA(code)) {
    bq_abort("units", sprintf("names %s, which is not a distance; known are %s.",
                              bq_quote_some(key[is.na(code)]),
                              paste(unique(c(names, names(names))), collapse = ", ")))
  }
  out[code] <- units
  out
}

# "geography (km)", or the label alone when the unit is not known.
bq_with_unit <- function(label, unit) {
  ifelse(is.na(unit) | !nzchar(unit), label, sprintf("%s (%s)", label, unit))
}

# Labels of the distances with their units, named by code.
bq_distance_axis_labels <- function(names, units) {
  stats::setNames(bq_with_unit(unname(names), unname(units[names(names)])), names(names))
}

# Labels of parameters (trace columns of the first chain) with the unit of
# a scale's distance.
bq_parameter_axis_labels <- function(x, pars, units) {
  labels <- bq_parameter_labels(x, pars)
  chain <- bq_fit_chains(x)[[1L]]
  columns <- colnames(chain$trace)
  codes <- bq_chain_codes(chain)[bq_shown_parameters(chain$settings)]
  code <- ifelse(pars %in% codes, pars, codes[match(pars, columns)])
  k <- bq_code_distance(code)
  unit <- ifelse(is.na(k), NA_character_, units[paste0("dist", k)])
  stats::setNames(bq_with_unit(unname(labels), unname(unit)), pars)
}
