# make run: set up, build and start the program.  make test: set up, build and run every test,
# then the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer (make sanitize),
# then every fuzz target for a few seconds (make fuzz).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
SANITIZE_DIR ?= $(BUILD_DIR)/sanitize
FUZZ_DIR ?= $(BUILD_DIR)/fuzz
FUZZ_SECONDS ?= 5

# A sanitizer report ends the test that meets it; leaks count.
ASAN_CHECKS = halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
SANITIZER_ENV = ASAN_OPTIONS=$(ASAN_CHECKS) \
                LSAN_OPTIONS=suppressions=$(CURDIR)/cmake/lsan-suppressions.txt \
                UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: deps configure build run test sanitize fuzz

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
	$(MAKE) --no-print-directory sanitize
	$(MAKE) --no-print-directory fuzz

# The unit and namespace tests; the end-to-end ones need the web engine and stay out.
sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DMOLARIX_TEST_HOOKS=ON -DMOLARIX_SANITIZE=ON $(CMAKE_FLAGS)
	$(SANITIZER_ENV) cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --timeout 900 -LE keyring
	@# A leak inside libsecret is told by the library function that made it, which only a full
	@# unwind through libraries without frame pointers reaches: the keyring tests unwind every
	@# allocation in full (too slow for the other tests' time-outs).
	cd $(SANITIZE_DIR) && $(SANITIZER_ENV) ASAN_OPTIONS=$(ASAN_CHECKS):fast_unwind_on_malloc=0 \
	  ctest --output-on-failure --timeout 900 -L keyring

# Debian's clang-19 with libFuzzer, over GCC 12's standard library. Longer runs by hand:
#   make fuzz FUZZ_SECONDS=300
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DMOLARIX_FUZZ=ON -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	bash fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS)
