# The covariance parameters of a model: the shape, one scale per distance
# the model uses, the power and the nugget, in that order. The compiled
# sampler lays them out by the same rule from the number of distances
# alone, so this file is where the R layer learns which parameter is where.
#
# Parameters have codes ("shape", "scale1", ..., "power", "nugget"), the
# scale's number being that of its distance among the data's distances
# ("dist1", "dist2", ...), and names: a scale is called after its distance
# when the user named the distances ("scale[geography]"), otherwise by its
# code. Results use the names; arguments (`start`, `bounds`, `update`)
# take codes or names.
#
# A model of one or both of two distances, or of none, runs in the layout
# of two distances that chains have always had (five parameters, the
# second scale present but unused when the model has one distance), so that
# such chains keep their bits; any other model (three distances or more, or
# a prior other than the flat one) carries its own layout in the state.

# Codes of the data's distances.
bq_distance_codes <- function(k) paste0("dist", seq_len(k))

# Code of the scale of distance number `k` of the data.
bq_scale_code <- function(k) paste0("scale", k)

# Parameter codes of a layout over the data's distances number `used`.
bq_layout_codes <- function(used) {
  c("shape", bq_scale_code(used), "power", "nugget")
}

# The five codes of the two-distance layout.
bq_parameter_names <- bq_layout_codes(1:2)

# Number of parameters of a chain state: one flag each says whether the
# chain updates it (`par` itself may be held by the run's engine).
bq_parameter_count <- function(state) length(state$args$updpar)

# Distance number of each code (NA for shape, power, nugget).
bq_code_distance <- function(codes) {
  k <- suppressWarnings(as.integer(sub("^scale", "", codes)))
  k[!grepl("^scale[0-9]+$", codes)] <- NA_integer_
  k
}

# Names of parameters with codes `codes`, given the distances' names
# (a vector named by the distance codes).
bq_parameter_display <- function(codes, distance_names) {
  k <- bq_code_distance(codes)
  out <- codes
  for (j in which(!is.na(k))) {
    code <- paste0("dist", k[j])
    nm <- if (code %in% names(distance_names)) distance_names[[code]] else code
    if (!identical(nm, code)) out[j] <- sprintf("scale[%s]", nm)
  }
  out
}

# Codes of `x` (a vector of parameter codes or names) among `codes`; NA
# where a value is neither.
bq_match_parameters <- function(x, codes, distance_names) {
  display <- bq_parameter_display(codes, distance_names)
  by_code <- match(x, codes)
  by_name <- match(x, display)
  codes[ifelse(is.na(by_code), by_name, by_code)]
}

# Parameter codes of a chain's layout.
bq_chain_codes <- function(chain) {
  codes <- names(chain$settings$par)
  if (is.null(codes)) bq_parameter_names else codes
}

# The columns of a chain's trace for parameters `codes`: their names, or
# the codes themselves in a chain made before traces were named.
bq_trace_columns <- function(chain, codes) {
  named <- bq_parameter_display(codes, bq_distance_names(chain))
  if (all(named %in% colnames(chain$trace))) named else codes
}
