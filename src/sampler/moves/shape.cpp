// The centred shape move: the gamma values G stay (or are all stretched by
// the same factor), and with them every frequency, while the shape moves; the correlated values follow as
// y' = qnorm(pgamma(G, shape')) and the latent values as x' = R^{-T} y'.
// In the coordinates (shape, G) the counts drop out, and the ratio is the
// prior density of G, which the change of variables from x gives:
//   -1/2 (|x'|^2 - |x|^2) + sum over elements of
//   log dgamma(G, shape') - log dgamma(G, shape) + 1/2 (y'^2 - y^2).
// The non-centred move ties the shape to the counts through every
// frequency; this one ties it only to the spread of the gamma values, so
// interleaving the two frees the shape of the latent field.
#include <cmath>

#include "Brannoquil.h"
#include "moves.h"
#include "transform.h"

namespace brannoquil {

namespace {

// How a shape move makes the correlated value y' of an element: R's calls
// on its stretched gamma value, or the move's map of its correlated value
// where the map covers it (transform.h).
struct ShapeMapping {
  const GammaTable *map;  // nullptr: R's calls everywhere
  double shape_new;
  double operator()(double gv_new, double y) const {
    return map != nullptr && table_covers(*map, y) ? table_value(*map, y)
                                                   : normal_of_gamma(gv_new, shape_new, y);
  }
};

ShapeTerms shape_terms(const GeneralChain &g, int l, double shape,
                       double shape_new, double stretch, const ShapeMapping &to_normal) {
  const Dims &d = g.dims;
  const Square<const double> r{g.cov.chol, d.npop};
  const AlleleArray<double> xn{g.work.x_new, d.npop, d.nloc};
  const AlleleArray<double> yn{g.work.y_new, d.npop, d.nloc};
  ShapeTerms t{0.0, 0.0, true};
  for (int k = 0; k < d.nal[l]; ++k)
    for (int i = 0; i < d.npop; ++i) {
      const double gv = g.gam(i, l, k);
      const double gv_new = stretch * gv;
      const double y = g.y(i, l, k);
      const double y_new = to_normal(gv_new, y);
      if (!std::isfinite(y_new)) t.usable = false;
      yn(i, l, k) = y_new;
      // log dgamma(g, a) = (a - 1) log g - g - lgamma(a), its lgamma
      // terms added once per element by the caller.
      t.density += (shape_new - 1.0) * std::log(gv_new) - gv_new -
                   (shape - 1.0) * std::log(gv) + gv +
                   0.5 * (y_new * y_new - y * y);
    }
  solve_columns(r, yn.data, xn.data, g.work.columns + g.work.allele_offset[l],
                d.nal[l]);
  for (int k = 0; k < d.nal[l]; ++k)
    for (int i = 0; i < d.npop; ++i) t.squared_norm += xn(i, l, k) * xn(i, l, k);
  return t;
}

// Elements from which the map is used.  A node costs about 0.5
// microseconds now that it takes the current table's quantile, an
// element's calls 0.2 to 0.9; eight elements per node, chosen when a node
// took its own quantile (1.5 microseconds), keeps the map to data where it
// pays by far, and nancycats-sized data on the calls.
constexpr double kShapeMapElements = 8.0 * kTableNodes;

// The move's map, built for this proposal from the current shape's table,
// where the chain keeps one; else none.  Its nodes call R at the proposed
// shape only, on the team that shape allows.
const GammaTable *shape_map(const GeneralChain &g, double shape_new, double stretch,
                            int nthreads) {
  if (!g.cfg.shape_map || g.work.shape_map == nullptr ||
      g.columns * g.dims.npop < kShapeMapElements)
    return nullptr;
  build_shape_map(g.work.shape_map, *current_transform(g), shape_new, stretch, nthreads);
  return g.work.shape_map;
}

// The new state's arrays, copied (and stretched) on the team: element by
// element, so the bits do not depend on it.
void accept_shape(const GeneralChain &g, double shape_new, double stretch) {
  const Dims &d = g.dims;
  g.cov.par[kShape] = shape_new;
  const AlleleArray<double> xn{g.work.x_new, d.npop, d.nloc};
  const AlleleArray<double> yn{g.work.y_new, d.npop, d.nloc};
  for_each_locus(g.nthreads, d.nloc, [&](int l) {
    copy_locus(d, g.lat.x, xn, l);
    copy_locus(d, g.y, yn, l);
    if (stretch != 1.0)
      for (int k = 0; k < d.nal[l]; ++k)
        for (int i = 0; i < d.npop; ++i) g.gam(i, l, k) *= stretch;
  });
}

}  // namespace

void centred_shape_move(GeneralChain &g, int iter, int m) {
  const CovarianceUpdate &u = g.cov;
  const AdaptState &st = g.adapt;
  const int move = centred_move_index(g.layout.count(), kShape);
  const DrawStream stream = move_stream(iter, kDrawCentredShape, m);
  double log_jacobian = 0.0;
  if (!propose_centred(g, kShape, stream, &log_jacobian))
    return record_move(st, move, false, iter, g.cfg.warmup);
  const double shape = u.par[kShape], shape_new = u.parprop[kShape];
  // Stretching every gamma value by shape'/shape keeps the frequencies and
  // follows the gamma mean, which the shape sets; its Jacobian is
  // stretch^elements.
  const double stretch = g.cfg.shape_stretch ? shape_new / shape : 1.0;
  const int nthreads = construction_threads(g, shape_new);
  const ShapeMapping to_normal{shape_map(g, shape_new, stretch, nthreads), shape_new};
  ShapeTerms *terms = g.work.locus_terms;
  for_each_locus(nthreads, g.dims.nloc, [&](int l) {
    terms[l] = shape_terms(g, l, shape, shape_new, stretch, to_normal);
  });
  // Added in locus order, whatever thread made each locus's terms.
  double density = 0.0, squared_norm = 0.0;
  bool usable = true;
  for (int l = 0; l < g.dims.nloc; ++l) {
    density += terms[l].density;
    squared_norm += terms[l].squared_norm;
    usable = usable && terms[l].usable;
  }
  const double elements = g.columns * g.dims.npop;
  const double normalisers =
      -elements * (std::lgamma(shape_new) - std::lgamma(shape)) +
      elements * std::log(stretch);
  const double log_ratio = -0.5 * (squared_norm - latent_squared_norm(g)) +
                           density + normalisers + log_jacobian;
  const double uniform = g.draws.uniform(stream, kDrawAcceptance);
  if (!usable || faulty_ratio(log_ratio)) {
    st.header(kRatioFaults) += 1.0;
    return record_move(st, move, false, iter, g.cfg.warmup);
  }
  const bool accepted = acceptance_probability(log_ratio) >= uniform;
  if (accepted) accept_shape(g, shape_new, stretch);
  record_move(st, move, accepted, iter, g.cfg.warmup);
}

}  // namespace brannoquil
