# Evaluate the vornakite objective on a small simulated problem.
suppressPackageStartupMessages(library(TMB))
library(vornakite)
source(system.file("sim", "simulate.R", package = "vornakite"))

sim <- vk_simulate(R = 12, L = 3, K = 4, T = 3, seed = 1)
obj <- MakeADFun(sim$data, sim$parameters, DLL = "vornakite", silent = TRUE)
p <- unlist(sim$truth[names(sim$parameters)])
cat("objective at the simulated truth:", format(obj$fn(p), digits = 10), "\n")
rep <- obj$report(p)
cat("logy:", nrow(rep$logy), "regions x", ncol(rep$logy), "fine steps\n")
sdr <- sdreport(obj, par.fixed = p, ignore.parm.uncertainty = TRUE)
print(summary(sdr, "report"))
