# Distances between populations from a table of their covariates.  Each
# variable is put on the scale of its own spread first: a chain's scale
# parameter then reads in standard deviations, and variables in different
# units (degrees, millimetres, metres) can be combined.

#' Distances between populations from their covariates
#'
#' Turns a table of per-population covariates (temperature, rainfall,
#' elevation, habitat type...) into distances between the populations, for
#' use as distances of a chain.
#'
#' * A numeric column gives the absolute difference of the standardised
#'   variable, `|z_i - z_j|` with `z = (v - mean(v)) / sd(v)`, so distances
#'   are in standard deviations of that variable. A column that is the same
#'   for every population is refused: it cannot tell them apart.
#' * A factor, character or logical column gives a mismatch distance: 1
#'   between populations of different categories, 0 within one.
#' * Columns named as coordinates (`x` and `y`, or `lon`/`long`/
#'   `longitude`/`lng` and `lat`/`latitude`, in any order and case; see
#'   [bq_distance()]) are not standardised: together they give one
#'   geographic distance named `"geography"`, placed first. A column named
#'   as one coordinate without its partner (a lone `lat`, say) is refused;
#'   rename it to use it as a covariate.
#'
#' With `combine = "euclidean"` the numeric columns give one distance
#' instead, named `"environment"`: the Euclidean distance between
#' populations over all the standardised numeric variables. Factor,
#' character and logical columns still give their own mismatch distances,
#' as a 0/1 mismatch has no common scale with standard deviations, and
#' coordinates still give `"geography"`.
#'
#' A missing value is refused, with its population and column named: leave
#' the population or the variable out, or fill the value in.
#'
#' @param df A data frame (or a matrix, read as one) with one row per
#'   population. Its rows are matched to populations by their row names (as
#'   `read.csv(file, row.names = 1)` gives), or by the column named by
#'   `population`.
#' @param combine `"separate"` (the default) for one distance per column,
#'   `"euclidean"` for one distance over all numeric columns.
#' @param ... Must be empty; it makes `population` be given by name.
#' @param population `NULL`, or the name of the column of `df` that names
#'   the populations (one row each).
#' @return An object of class `bq_distances`: a named list of symmetric
#'   matrices with a zero diagonal, named by the populations, one per
#'   distance. Its print method says what each distance measures and gives
#'   the correlation between every pair of distances (see
#'   [bq_distance_correlations()]), naming the pairs above 0.7 in absolute
#'   value as hard to separate. One of its distances, such as `x["rainfall"]`
#'   or `x$rainfall`, can be given as a distance of a chain.
#' @examples
#' sites <- data.frame(
#'   lon = c(5.9, 6.2, 7.4, 8.1, 6.9), lat = c(45.1, 45.9, 46.2, 46.8, 44.7),
#'   temperature = c(9.5, 8.1, 6.2, 4.9, 10.3),
#'   habitat = c("forest", "forest", "meadow", "meadow", "forest"),
#'   row.names = c("A", "B", "C", "D", "E"))
#' env <- bq_environment(sites)
#' env
#' env$temperature
#' bq_environment(sites, combine = "euclidean")
#' @export
bq_environment <- function(df, combine = c("separate", "euclidean"), ..., population = NULL) {
  if (missing(df)) bq_abort("df", "is missing; give a data frame of covariates, one row per population.")
  if (...length()) {
    given <- names(list(...))
    bq_abort("...", sprintf(
      "must be empty; %s. Give `combine` and `population` by name.",
      if (is.null(given) || all(given == "")) "unnamed arguments were given"
      else paste("got", bq_quote_some(given[given != ""]))))
  }
  combine <- bq_match_combine(combine)
  table <- bq_covariate_table(df, population)
  pops <- table$pops
  vars <- table$vars
  coords <- bq_find_coordinates(names(vars), "df")

  dists <- list()
  about <- character(0)
  sites <- NULL
  if (!is.null(coords)) {
    co <- bq_read_coordinates(`rownames<-`(vars[coords$cols], pops), "df")
    dists$geography <- bq_distance_from(co$xy, co$type, "df")
    about[["geography"]] <- bq_geography_about(co, names(vars)[coords$cols])
    sites <- list(geography = bq_site(co$xy, co))
    vars <- vars[-coords$cols]
  }
  bq_check_varying(vars)
  numeric <- vapply(vars, is.numeric, logical(1))
  scaling <- lapply(vars[numeric], function(v) c(centre = mean(v), spread = stats::sd(v)))
  z <- Map(function(v, s) (v - s[["centre"]]) / s[["spread"]], vars[numeric], scaling)
  if (combine == "euclidean" && length(z)) {
    squares <- Reduce(`+`, lapply(z, function(s) outer(s, s, "-")^2))
    dists$environment <- sqrt(squares)
    about[["environment"]] <- sprintf("Euclidean distance over standardised %s",
                                      paste(names(z), collapse = ", "))
  }
  for (v in names(vars)) {
    if (v %in% names(dists)) {
      bq_abort("df", sprintf("has a column '%s', the name of the distance %s; rename it.",
                             v, if (v == "geography") "from its coordinates"
                                else "over all numeric columns"))
    }
    if (numeric[[v]]) {
      if (combine == "euclidean") next
      dists[[v]] <- abs(outer(z[[v]], z[[v]], "-"))
      about[[v]] <- sprintf("|difference| of standardised %s (mean %s, sd %s)", v,
                            format(scaling[[v]][["centre"]], digits = 4),
                            format(scaling[[v]][["spread"]], digits = 4))
    } else {
      values <- as.character(vars[[v]])
      dists[[v]] <- 1 * outer(values, values, "!=")
      about[[v]] <- sprintf("0/1 mismatch of %s (%d categories)", v,
                            length(unique(values)))
    }
  }
  dists <- lapply(dists, function(d) {
    diag(d) <- 0
    dimnames(d) <- list(pops, pops)
    d
  })
  bq_new_distances(dists, about, sites)
}

bq_match_combine <- function(combine) {
  choices <- c("separate", "euclidean")
  if (identical(combine, choices)) return("separate")
  if (!is.character(combine) || length(combine) != 1L || !combine %in% choices) {
    bq_abort("combine", "must be \"separate\" or \"euclidean\", not ",
             bq_describe(combine), ".")
  }
  combine
}

# The populations and the covariates of `df`, every value checked: a
# variable must be complete, of a kind that gives a distance, and differ
# between populations.
bq_covariate_table <- function(df, population) {
  if (is.matrix(df)) df <- as.data.frame(df, stringsAsFactors = FALSE)
  if (!is.data.frame(df)) {
    bq_abort("df", "must be a data frame of covariates, one row per population, not ",
             bq_describe(df), ".")
  }
  if (!is.null(population)) {
    if (!is.character(population) || length(population) != 1L ||
        !population %in% names(df)) {
      bq_abort("population", sprintf(
        "must name the column of `df` that names the populations (one of %s), not %s.",
        bq_quote_some(names(df), 5L), bq_describe(population)))
    }
    pops <- bq_labels(df[[population]], nrow(df), "df", "population")
    df <- df[setdiff(names(df), population)]
  } else {
    if (.row_names_info(df) < 0L) {
      bq_abort("df", paste(
        "does not name its populations: give them as row names (such as",
        "read.csv(file, row.names = 1) gives), or name the column that holds",
        "them with `population`."))
    }
    pops <- bq_labels(rownames(df), nrow(df), "df", "population")
  }
  if (nrow(df) < 2L) {
    bq_abort("df", sprintf("has %d population%s; distances need at least two.",
                           nrow(df), if (nrow(df) == 1L) "" else "s"))
  }
  if (ncol(df) == 0L) bq_abort("df", "has no covariate column.")
  if (anyNA(names(df)) || any(names(df) == "") || anyDuplicated(names(df))) {
    bq_abort("df", "must name every column once.")
  }
  for (v in names(df)) {
    x <- df[[v]]
    kind_ok <- (is.numeric(x) || is.factor(x) || is.character(x) || is.logical(x)) &&
      is.null(dim(x)) && !inherits(x, c("Date", "POSIXt", "difftime"))
    if (!kind_ok) {
      bq_abort("df", sprintf(paste(
        "has a column '%s' that is %s; give numbers for quantities, and factors,",
        "text or TRUE/FALSE for categories."), v, bq_describe(x)))
    }
    if (anyNA(x)) {
      i <- which(is.na(x))[1]
      bq_abort("df", sprintf(paste(
        "has a missing value in column '%s' for population '%s' (row %d); fill it",
        "in, or leave out the population or the column."), v, pops[i], i))
    }
    if (is.numeric(x) && !all(is.finite(x))) {
      i <- which(!is.finite(x))[1]
      bq_abort("df", sprintf("has an infinite value in column '%s' for population '%s' (row %d).",
                             v, pops[i], i))
    }
  }
  list(pops = pops, vars = df)
}

# A covariate the same for every population gives a distance of zero
# everywhere (and a standard deviation of zero to divide by).  Coordinates
# are exempt: sites along a meridian share their longitude.
bq_check_varying <- function(vars) {
  for (v in names(vars)) {
    if (length(unique(vars[[v]])) == 1L) {
      bq_abort("df", sprintf(paste(
        "has a column '%s' that is %s for every population: it cannot tell them",
        "apart; leave it out."), v, format(vars[[v]][1])))
    }
  }
}

bq_geography_about <- function(co, cols) {
  from <- sprintf("from columns %s", paste(cols, collapse = ", "))
  if (co$type == "lonlat") paste("great-circle distance in km", from)
  else paste("planar distance in the units of the coordinates", from)
}
