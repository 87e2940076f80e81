# The front door: `make demo` and `make test`. CMake does the building.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps demo test bench clean

all: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD)

# Installs what a fresh Debian machine lacks; does nothing when all is there.
deps:
	scripts/install-deps.sh

demo: deps
	$(MAKE) all
	scripts/demo.sh $(BUILD)

test: deps
	$(MAKE) all
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# Speed of the sector dump against cat and dd on a 1 GiB image.
bench: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target brimlet
	bench/dump_bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
