# The two entry points. Both install whatever is missing first, so a fresh Debian 12 machine
# needs nothing else.
.PHONY: test run build deps clean

test:
	scripts/test.sh

run:
	scripts/run.sh

build: deps
	scripts/build.sh build

deps:
	scripts/install-deps.sh

clean:
	rm -rf build build-asan build-fuzz
