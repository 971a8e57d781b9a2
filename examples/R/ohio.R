# Fits the exchangeable binary probit model to the Ohio wheeze data shipped with the
# package: wheeze at ages 7..10 (resp) on age (centred at 9) and maternal smoking,
# children as clusters; prints the fit, its summary with model-based and with
# cluster-robust (sandwich) standard errors, and compares it with the AR(1) structure.
#   R CMD INSTALL r-package && Rscript examples/R/ohio.R
library(velmor)
data(ohio)

fit <- mvprobit(resp ~ age + smoke, data = ohio, id = id)
print(fit)
print(summary(fit))
print(summary(fit, robust = TRUE))
print(confint(fit))

ar1 <- update(fit, structure = "ar1", position = age)
print(c(exchangeable = AIC(fit), ar1 = AIC(ar1)))
