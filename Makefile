# The two commands a new user needs; see README.md.
.PHONY: test run

test:
	scripts/install-deps.sh
	scripts/run-tests.sh

run:
	scripts/install-deps.sh run
	scripts/run-pellock.sh
