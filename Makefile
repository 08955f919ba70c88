# The two everyday commands; see README.md.
.PHONY: run test test-sanitize test-tsan soak fuzz bench build deb clean

run:
	bash scripts/run.sh

test:
	bash scripts/test.sh

test-sanitize:
	PRESET=dev bash scripts/test.sh

# Fuzzes every parser of outside input for FUZZ_SECONDS (default 60) each.
fuzz:
	bash scripts/fuzz.sh

# The threaded parts under ThreadSanitizer; slow, so not part of CI.
test-tsan:
	bash scripts/test-tsan.sh

# A short soak run against velmorsim (SOAK_SECONDS=3600 for the full hour).
soak:
	SOAK_SECONDS=$${SOAK_SECONDS:-300} bash bench/soak/soak.sh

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
