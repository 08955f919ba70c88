# The two everyday commands; see README.md.
.PHONY: run test test-sanitize build deb bench clean

run:
	bash scripts/run.sh

test:
	bash scripts/test.sh

test-sanitize:
	PRESET=dev bash scripts/test.sh

build:
	bash scripts/deps.sh
	cmake --preset release -DBUILD_TESTING=ON >/dev/null
	cmake --build --preset release

# The Debian package, in build/release (see README "Installing the Debian package").
# It carries the operator page, so the page is built first.
deb:
	bash scripts/deps.sh
	bash scripts/web.sh
	cmake --preset release >/dev/null
	cmake --build --preset release --target velmorapi
	cd build/release && cpack -G DEB

# Every benchmark in sequence into docs/performance.md (BENCH_QUICK=1: under 5 minutes).
bench:
	bash bench/run.sh

clean:
	rm -rf build
