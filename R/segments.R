# A check of one chain that does what several chains do: the kept samples
# are cut into consecutive segments, and the segments are compared as if
# they were chains. A chain that stays for long stretches in one region of
# the posterior (one of two modes of the power and the nugget, say) and
# then in another has segments that disagree, just as several chains that
# settled in different regions do, while its split R-hat, which compares
# only its two halves, can miss it when each half saw both regions.

# Four segments: the number of chains R-hat is usually computed on, so that
# one chain whose effective size is that of four chains together is judged
# as strictly as those four (posterior::rhat() splits each segment in two
# again).
bq_rhat_segments <- 4L

# R-hat of the trace `v` over `segments` consecutive segments of equal
# length (the earliest samples left over, those nearest the warm-up, are
# dropped); NA when a segment would have fewer than bq_min_samples samples
# or the trace never changes.
bq_segment_rhat <- function(v, segments = bq_rhat_segments) {
  v <- as.numeric(v)
  n <- length(v) %/% segments
  if (n < bq_min_samples || length(unique(v)) < 2L) return(NA_real_)
  keep <- utils::tail(v, n * segments)
  bq_uncapped(posterior::rhat(matrix(keep, n, segments)))
}
