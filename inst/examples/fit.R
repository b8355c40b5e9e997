# Fit vornakite end to end on a simulated problem with known truth.
#
#   Rscript inst/examples/fit.R [output.png]
#
# Simulates 30 regions in 4 parent units with K = 4 sub-periods in each of
# T = 6 periods, fits the model with the Laplace approximation over the random
# effects, and compares the disaggregated values with the truth and with the
# classic proportional split.
suppressPackageStartupMessages(library(TMB))
library(vornakite)
source(system.file("sim", "simulate.R", package = "vornakite"))

args <- commandArgs(trailingOnly = TRUE)
png_file <- if (length(args)) args[[1]] else file.path(getwd(), "vornakite-fit.png")
stage <- function(...) cat(format(Sys.time(), "%H:%M:%S"), "|", ..., "\n")
t_start <- Sys.time()

stage("simulating 30 regions, 4 parents, K = 4 sub-periods, T = 6 periods")
sim <- vk_simulate(R = 30, L = 4, K = 4, T = 6, anchor_frac = 0.25, seed = 1)

stage("taping the model (random effects: gamma, sreg, sdyn, u)")
obj <- MakeADFun(sim$data, sim$parameters,
                 random = c("gamma", "sreg", "sdyn", "u"),
                 DLL = "vornakite", silent = TRUE)

stage("optimising the Laplace approximation with nlminb")
it <- 0
fn <- function(p) {
  it <<- it + 1
  if (it %% 10 == 0) stage(sprintf("  evaluation %d, objective %.4f", it, obj$env$value.best))
  obj$fn(p)
}
opt <- nlminb(obj$par, fn, obj$gr, control = list(iter.max = 500, eval.max = 1000))
stage(sprintf("nlminb: convergence %d (%s), objective %.6f, %d iterations",
              opt$convergence, opt$message, opt$objective, opt$iterations))

stage("standard errors with sdreport")
sdr <- sdreport(obj)
stage(sprintf("positive definite Hessian: %s; max |fixed gradient| %.2e",
              sdr$pdHess, max(abs(sdr$gradient.fixed))))

est <- summary(sdr, "report")
truth <- unlist(sim$truth[rownames(est)])
cat("\nHyperparameters (ADREPORT)\n")
print(round(cbind(estimate = est[, 1], std.error = est[, 2], truth = truth,
                  z = (est[, 1] - truth) / est[, 2]), 4))

# Disaggregation error on the regions that were not anchored.
logy <- obj$report(obj$env$last.par.best)$logy
free <- setdiff(seq_len(nrow(logy)), sim$anchored)
rmse <- function(x) sqrt(mean((x[free, ] - sim$truth$logy[free, ])^2))
cat(sprintf("\nDisaggregation error of logy on %d non-anchored regions (RMSE, log scale)\n",
            length(free)))
cat(sprintf("  vornakite fit       %.4f\n", rmse(logy)))
cat(sprintf("  proportional split  %.4f\n", rmse(sim$logy_prop)))

# A picture: true, fitted and proportional sub-period values for 4 regions.
show <- head(free, 4)
png(png_file, width = 1000, height = 700)
op <- par(mfrow = c(2, 2), mar = c(4, 4, 3, 1))
KT <- ncol(logy)
K <- sim$data$K
for (i in show) {
  yl <- range(exp(c(sim$truth$logy[i, ], logy[i, ], sim$logy_prop[i, ])))
  plot(seq_len(KT), exp(sim$truth$logy[i, ]), type = "b", pch = 16, ylim = yl,
       xlab = "fine step (period-major)", ylab = "value",
       main = sprintf("region %d (parent %d)", i, sim$data$parent[i] + 1))
  lines(seq_len(KT), exp(logy[i, ]), type = "b", col = "red", pch = 17)
  lines(seq_len(KT), exp(sim$logy_prop[i, ]), type = "b", col = "grey50", lty = 2)
  abline(v = seq(K + 0.5, KT, by = K), col = "grey85")   # between periods
  legend("topleft", c("truth", "vornakite", "proportional split"),
         col = c("black", "red", "grey50"), lty = c(1, 1, 2), pch = c(16, 17, NA),
         bty = "n")
}
par(op)
invisible(dev.off())
stage("wrote the picture to", png_file)
stage(sprintf("done in %.1f s", as.numeric(Sys.time() - t_start, units = "secs")))
