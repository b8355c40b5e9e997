\name{vornakite-package}
\alias{vornakite}
\alias{vornakite-package}
\docType{package}
\title{Disaggregation of Region Period Totals into Sub-Periods}
\description{
  One TMB model that splits each region's period totals over the
  sub-periods of the period. The shares are a softmax of a linear
  predictor with covariate, parent, region and random-walk effects and a
  spatio-temporal field that is AR(1) in time and a proper CAR in
  space. The sums of the split values over each parent unit are fitted
  to an observed parent-level series, and known region values act as
  anchors.

  The package has no R functions. It gives TMB the compiled objective:
  build it with \code{TMB::MakeADFun(data, parameters, random = ...,
  DLL = "vornakite")}, then optimise it with \code{nlminb} and get
  standard errors with \code{TMB::sdreport}.
}
\section{Model}{
  Region \eqn{i} (of \eqn{R}) belongs to parent unit \eqn{p(i)} (of
  \eqn{L}) and has a total \eqn{A_{it}}{A[i,t]} in each period \eqn{t} (of
  \eqn{T}). Each period has \eqn{K} sub-periods, so there are
  \eqn{KT = K T} fine steps, numbered period by period: in R, column
  \eqn{(t-1)K + k} of a fine-step matrix is sub-period \eqn{k} of period
  \eqn{t}.

  \emph{Shares.} The linear predictor is
  \deqn{\eta_{ic} = \beta_{p(i)} z_{ic} + \gamma_{p(i)c} + \mathrm{sreg}_{ik} + \mathrm{sdyn}_{ic} + u_{ic},}{eta[i,c] = beta[p(i)] z[i,c] + gamma[p(i),c] + sreg[i,k] + sdyn[i,c] + u[i,c],}
  and the total of period \eqn{t} is split by its softmax over the \eqn{K} sub-periods:
  \deqn{\log y_{ic} = \log A_{it} + \eta_{ic} - \log \sum_{k'} \exp \eta_{i,(t-1)K+k'}.}{logy[i,c] = log A[i,t] + eta[i,c] - log sum_k' exp(eta[i,(t-1)K+k']).}

  \emph{Parent fit.} For parent \eqn{l} and fine step \eqn{c} the
  aggregate is the log of the sum of \eqn{y_{ic}}{y[i,c]} over its regions with
  \eqn{A_{it} > 0}{A[i,t] > 0} (a total of zero or less leaves the region out in that
  period), and where \code{Pobs[l, c] > 0.5}
  \deqn{\log \sum_{i:\,p(i)=l,\,A_{it}>0} y_{ic} \sim N(\mathrm{logP}_{lc} + \mathrm{offset}_{lt},\; \sigma_d^2).}{log sum(y[i,c], p(i) = l, A[i,t] > 0) ~ N(logP[l,c] + offset[l,t], sd_d^2).}
  A parent with no region of positive total in a period has no term
  there.

  \emph{Anchors.} Where \code{anchor[i, c] > 0.5},
  \eqn{\mathrm{logYanchor}_{ic} \sim N(\log y_{ic}, \mathrm{sd\_anchor}^2)}{logYanchor[i,c] ~ N(logy[i,c], sd_anchor^2)}.

  \emph{Field.} \eqn{u} is AR(1) over all \eqn{KT} fine steps, across
  period boundaries, with proper CAR innovations of precision
  \eqn{Q = D - \rho W}{Q = D - rho W}, made of the symmetric parts of
  \code{D} and \code{W}:
  \deqn{u_{\cdot 1} \sim N\!\left(0, \frac{\sigma_u^2}{1-\phi^2} Q^{-1}\right), \qquad u_{\cdot c} - \phi u_{\cdot,c-1} \sim N(0, \sigma_u^2 Q^{-1}).}{u[,1] ~ N(0, sd_u^2 / (1 - phi^2) Q^-1),  u[,c] - phi u[,c-1] ~ N(0, sd_u^2 Q^-1).}
  Q is factorised once per evaluation for all fine steps.

  \emph{Region effects.} \eqn{\mathrm{sreg}_{ik} \sim N(0, \sigma_s^2)}{sreg[i,k] ~ N(0, sd_s^2)},
  the same in every period; \code{sdyn} is a random walk from each period to
  the next, \eqn{\mathrm{sdyn}_{ic} - \mathrm{sdyn}_{i,c+K} \sim N(0, \sigma_w^2)}{sdyn[i,c] - sdyn[i,c+K] ~ N(0, sd_w^2)},
  held near 0 in the last period by \eqn{N(0, 0.001^2)}: a walk free at
  both ends would share its level with \code{sreg}.

  \emph{Priors.} \eqn{\beta \sim N(0, \mathrm{prior\_sd}_1^2)}{beta ~ N(0, prior_sd[1]^2)}
  and \eqn{\gamma \sim N(0, \mathrm{prior\_sd}_2^2)}{gamma ~ N(0, prior_sd[2]^2)};
  penalised-complexity priors on the standard deviations (an
  exponential prior on each \eqn{\sigma}{sd} with
  \eqn{P(\sigma > U) = \alpha}{P(sd > U) = alpha}, as a density of its
  log), with \eqn{(U, \alpha)}{(U, alpha)} from
  \code{pc_u} for \eqn{\sigma_u, \sigma_s, \sigma_w}{sd_u, sd_s, sd_w} and
  from \code{pc_d} for \eqn{\sigma_d}{sd_d}; standard logistic priors on
  \code{logit_phi} and \code{logit_rho}, so that
  \eqn{\phi = 0.99\,\mathrm{invlogit}(\mathrm{logit\_phi})}{phi = 0.99 invlogit(logit_phi)}
  and \eqn{\rho = 0.99\,\mathrm{invlogit}(\mathrm{logit\_rho})}{rho = 0.99 invlogit(logit_rho)}
  are uniform on (0, 0.99) a priori.

  The objective is the negative log of the joint density of all of this;
  \code{MakeADFun} integrates the random effects out by the Laplace
  approximation.
}
\section{Data}{
  The data list, in the order the model reads it. \eqn{R} is the number
  of rows of \code{A}, \eqn{T} its number of columns, \eqn{L} the number
  of rows of \code{logP}, \eqn{KT = K T}.
  \tabular{llll}{
    \strong{name} \tab \strong{dimension} \tab \strong{storage} \tab \strong{meaning} \cr
    \code{K} \tab 1 \tab double, truncated to an integer \tab sub-periods per period, at least 1 \cr
    \code{A} \tab R x T \tab double matrix \tab period total of each region \cr
    \code{z} \tab R x KT \tab double matrix \tab covariate, times the slope \code{beta} of the region's parent \cr
    \code{parent} \tab R \tab double, truncated to integers \tab 0-based parent unit of each region, 0 to L - 1 \cr
    \code{logP} \tab L x KT \tab double matrix \tab parent-level log series \cr
    \code{Pobs} \tab L x KT \tab double matrix \tab above 0.5 where \code{logP} is observed \cr
    \code{offset} \tab L x T \tab double matrix \tab shift of \code{logP} per parent and period \cr
    \code{D} \tab R x R \tab \code{"dgTMatrix"} \tab first term of \eqn{Q = D - \rho W}{Q = D - rho W}, most often diagonal: the row sums of the weights \cr
    \code{W} \tab R x R \tab \code{"dgTMatrix"} \tab symmetric neighbour weights \cr
    \code{logYanchor} \tab R x KT \tab double matrix \tab known region-level log values \cr
    \code{anchor} \tab R x KT \tab double matrix \tab above 0.5 where \code{logYanchor} is known \cr
    \code{sd_anchor} \tab 1 \tab double \tab standard deviation of the anchor terms \cr
    \code{prior_sd} \tab 2 \tab double \tab standard deviations of the priors on \code{beta} (first) and \code{gamma} (second) \cr
    \code{pc_u} \tab 2 \tab double \tab \eqn{U} and \eqn{\alpha}{alpha} of the priors on all three of \code{sd_u}, \code{sd_s} and \code{sd_w} \cr
    \code{pc_d} \tab 2 \tab double \tab \eqn{U} and \eqn{\alpha}{alpha} of the prior on \code{sd_d} \cr
  }
  A total of 0 or less leaves the region out of its parent's aggregate
  in that period; its \code{logy} there is \code{-Inf}, so flag no
  anchor there, or the objective is not finite.

  \code{MakeADFun} stores numbers as doubles (a factor becomes its 0-based
  codes) and turns any sparse matrix of package \pkg{Matrix} into a
  \code{"dgTMatrix"}, so integer matrices and a \code{"dgCMatrix"} are
  fine; a dense \code{D} or \code{W} is not.

  \code{A} and \code{logP} set the sizes. The other dense matrices
  (\code{z}, \code{Pobs}, \code{offset}, \code{logYanchor},
  \code{anchor}, and \code{logP} in its columns) may have more rows or
  columns than needed, and \code{parent}, \code{prior_sd}, \code{pc_u}
  and \code{pc_d} more elements: their leading part is read. \code{D}
  and \code{W} must be exactly R x R.

  \code{prior_sd}, \code{pc_u} and \code{pc_d} may be given in the
  parameter list instead of the data list. One given there is read from
  there, before \code{beta}, so it comes first in the parameter vector;
  map it to \code{NA} to hold it fixed.
}
\section{Parameters}{
  In the order read, which is the layout of the parameter vector. The
  usual fit, as in the fit example, passes
  \code{random = c("gamma", "sreg", "sdyn", "u")}.
  \tabular{llll}{
    \strong{name} \tab \strong{dimension} \tab \strong{usual fit} \tab \strong{meaning} \cr
    \code{beta} \tab L \tab fixed \tab slope of \code{z} per parent unit \cr
    \code{gamma} \tab L x KT \tab random \tab parent-by-fine-step effect \cr
    \code{log_sd_u} \tab 1 \tab fixed \tab log of the innovation sd of \code{u} \cr
    \code{logit_phi} \tab 1 \tab fixed \tab AR(1) coefficient of \code{u}, \eqn{\phi = 0.99\,\mathrm{invlogit}(\cdot)}{phi = 0.99 invlogit(.)} \cr
    \code{logit_rho} \tab 1 \tab fixed \tab spatial dependence in Q, \eqn{\rho = 0.99\,\mathrm{invlogit}(\cdot)}{rho = 0.99 invlogit(.)} \cr
    \code{log_sd_d} \tab 1 \tab fixed \tab log sd of the parent terms \cr
    \code{log_sd_s} \tab 1 \tab fixed \tab log sd of \code{sreg} \cr
    \code{sreg} \tab R x K \tab random \tab region-by-sub-period effect, the same in every period \cr
    \code{log_sd_w} \tab 1 \tab fixed \tab log step sd of \code{sdyn} \cr
    \code{sdyn} \tab R x KT \tab random \tab region-by-sub-period random walk over periods \cr
    \code{u} \tab R x KT \tab random \tab spatio-temporal field \cr
  }
  Keep \code{logit_rho} a fixed effect, estimated or mapped: among the
  random effects \code{obj$fn} is \code{NaN}, as TMB cannot
  differentiate the log determinant of Q as often as the Laplace
  approximation then needs.
}
\section{Reports}{
  \code{logy}, the R x KT matrix of split log values, is a REPORT:
  \code{obj$report(obj$env$last.par.best)$logy}.

  Six scalars are ADREPORTs, in this order: \code{sd_u}, \code{phi},
  \code{rho}, \code{sd_d}, \code{sd_s}, \code{sd_w}. Their estimates and
  standard errors come from \code{summary(sdreport(obj), "report")}.
}
\section{Input checks}{
  The model checks its inputs before it reads them and stops with an R
  error that names the item. It refuses
  \itemize{
    \item items of the wrong kind or storage (TMB's \dQuote{Error when
      reading the variable}), such as a dense \code{D} or a \code{K} of
      two numbers;
    \item matrices and vectors smaller than the sizes need, \code{K}
      below 1, and \code{parent} entries outside 0 to L - 1;
    \item a \code{D} or \code{W} with bad slots, entries outside its
      dimensions, or dimensions other than R x R;
    \item non-finite values in \code{D} or \code{W}, also those that
      duplicate entries give when summed;
    \item a \code{D} or \code{W} that is not symmetric. The model uses
      their symmetric parts, but a difference beyond rounding at the scale
      of Q's diagonal is a sign of the wrong weights, such as a
      row-standardised \code{W} or nearest neighbours linked one way; the
      error says how to mend them;
    \item a Q that is not positive definite for every \eqn{\rho}{rho}
      in [0, 0.99], or at the \eqn{\rho}{rho} of a \code{logit_rho}
      fixed by the map (a region without neighbours needs a positive
      \code{D[i, i]});
    \item free parameter entries that enter no term, such as the extra
      entries of a parameter larger than read or a map level that no
      entry uses: their Hessian is singular. Map extra entries to
      \code{NA}.
  }
}
\section{Saved objects}{
  An \code{obj} saved with \code{saveRDS} and read back with
  \code{readRDS} holds no tape; TMB tapes the model again on first use,
  which needs the compiled model. Call \code{library(vornakite)} (or
  otherwise load the DLL) in the new session first: without it
  \code{obj$fn} and \code{obj$gr} return \code{NaN}, without a message.
}
\section{Simulator and fit example}{
  \code{system.file("sim", "simulate.R", package = "vornakite")} defines
  \code{vk_simulate(R, L, K, T, ...)}, which simulates a complete problem
  and returns a list with \code{data}, starting \code{parameters},
  \code{truth} and the proportional split \code{logy_prop}.
  \code{system.file("examples", "fit.R", package = "vornakite")}, run
  with \command{Rscript}, fits a simulated problem of 30 regions in 4
  parent units, with 4 sub-periods in each of 6 periods, compares the
  split with the truth and with the proportional split, and draws some
  regions into \file{vornakite-fit.png}.
}
\examples{
library(TMB)
library(vornakite)
source(system.file("sim", "simulate.R", package = "vornakite"))

## 8 regions in 2 parent units, 3 periods of 2 sub-periods.
sim <- vk_simulate(R = 8, L = 2, K = 2, T = 3)
obj <- MakeADFun(sim$data, sim$parameters,
                 random = c("gamma", "sreg", "sdyn", "u"),
                 DLL = "vornakite", silent = TRUE)
obj$fn(obj$par)
opt <- nlminb(obj$par, obj$fn, obj$gr)
opt$convergence
sdr <- sdreport(obj)
summary(sdr, "report")
logy <- obj$report(obj$env$last.par.best)$logy
round(exp(logy[1:3, ]), 2)   # split values of three regions
}
\keyword{package}
\keyword{models}
