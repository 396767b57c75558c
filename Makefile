# The two entry points. Both install whatever is missing first, so a fresh Debian 12 machine
# needs nothing else.
.PHONY: test run run-headless build deps clean package lint

test:
	scripts/test.sh

run:
	scripts/run.sh

# The code checks alone (make test runs them too): clang-format, clang-tidy on the changed C++
# files, ESLint and the type check of the JavaScript.
lint: deps
	scripts/lint.sh

# The engine alone: `orvelstream publish` to a local WHIP receiver, and what arrived.
run-headless:
	scripts/run-headless.sh

build: deps
	scripts/build.sh build

deps:
	scripts/install-deps.sh

# The .deb and the portable bundle, in dist/. Signed, with the update manifest, when given a key:
#   make package MINISIGN_KEY=~/keys/orvelstream.key [MINISIGN_PASSWORD_FILE=…] [DOWNLOAD_URL=…]
# (scripts/package.sh lists every setting.)
package:
	scripts/package.sh

clean:
	rm -rf build build-asan build-fuzz build-package dist
