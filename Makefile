# The two everyday commands; see README.md.
.PHONY: run test test-sanitize build clean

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

clean:
	rm -rf build
