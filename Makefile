# make run: set up, build and start the program.  make test: set up, build and run every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps configure build run test

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DMOLARIX_TEST_HOOKS=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps
	cmake -S . -B $(BUILD_DIR)/release -G Ninja -DMOLARIX_TEST_HOOKS=OFF -DMOLARIX_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)/release -j $(JOBS) --target molarix
	bash scripts/run.sh $(BUILD_DIR)/release/src/molarix

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600
