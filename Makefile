# The two commands a new user needs, and the package to install; see README.md.
.PHONY: test run package

test:
	scripts/install-deps.sh
	scripts/run-tests.sh

run:
	scripts/install-deps.sh run
	scripts/run-pellock.sh

package:
	scripts/install-deps.sh package
	scripts/package.sh
