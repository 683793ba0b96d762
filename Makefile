# The commands a user runs. `make test` installs what is missing, builds, and runs every test;
# `make demo` runs the host through a whole session. See README.md.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
# The Windows build (MinGW-w64, run under Wine): its static libraries, their fetched sources and
# the Wine prefix live in this folder too, beside the CMake build.
WINDOWS_BUILD ?= build-windows
# How long each fuzz target runs (seconds), and which targets `make fuzz` runs (a regular
# expression over operation_fuzz framing_fuzz keystore_fuzz renewal_fuzz preferences_fuzz).
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= .
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all setup setup-test build build-asan build-fuzz test test-unit test-asan test-fuzz fuzz bench format
.PHONY: clean demo style test-stress
.PHONY: install uninstall deb rpm
.PHONY: setup-windows windows-deps windows windows-clean test-windows demo-windows msi

all: build

# What building needs; the tests also need Chromium and Firefox, the browser test's npm packages,
# the client module's package-test npm packages, and the Debian and RPM packaging tools; the style checks need clang-format and clang-tidy.
setup:
	@scripts/setup.sh

setup-test:
	@scripts/setup.sh browser clients package style

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja: | setup
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQAP_SANITIZE=ON

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: setup $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The libFuzzer targets (clang, with AddressSanitizer + UndefinedBehaviorSanitizer).
$(FUZZ_BUILD)/build.ninja: | setup
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQAP_FUZZ=ON \
		-DQAP_BUILD_TESTS=OFF -DQAP_BUILD_BENCH=OFF

build-fuzz: setup $(FUZZ_BUILD)/build.ninja
	cmake -S . -B $(FUZZ_BUILD) -DQAP_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# The Windows build: the cross toolchain and Wine, then OpenSSL, libxml2, jansson and GoogleTest
# built static for Windows (from 2 to 8 minutes on 2 cores, by machine, then reused while their
# Debian versions stay the same), then the project configured with cmake/mingw-w64.cmake in
# $(WINDOWS_BUILD)/.
windows_abs := $(abspath $(WINDOWS_BUILD))

setup-windows:
	@QAP_WINDOWS_SOURCES=$(windows_abs)/deps-src scripts/setup.sh windows

windows-deps: setup-windows
	@JOBS=$(JOBS) scripts/build-windows-deps.sh $(windows_abs)/deps-src $(windows_abs)/deps

$(WINDOWS_BUILD)/build.ninja: | windows-deps
	cmake -S . -B $(WINDOWS_BUILD) $(CMAKE_GEN) --toolchain cmake/mingw-w64.cmake \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQAP_WINDOWS_DEPS=$(windows_abs)/deps \
		-DQAP_WINE_PREFIX=$(windows_abs)/wine -DQAP_BUILD_BENCH=OFF

windows: windows-deps $(WINDOWS_BUILD)/build.ninja
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# Every unit and protocol test of the Windows build, run under Wine by CTest (the test programs
# start the .exe host themselves, from a Windows process, with their own APPDATA).
test-windows: windows
	ctest --test-dir $(WINDOWS_BUILD) --output-on-failure -j $(JOBS)

# `make demo` against qaplyxbe.exe, under Wine.
demo-windows: windows
	scripts/wine-run.sh $(windows_abs)/wine $(WINDOWS_BUILD)/tests/host/demo_client.exe \
		$(windows_abs)/host/qaplyxbe.exe

# The Windows installers, $(WINDOWS_BUILD)/qaplyxbe-<version>.msi (per user) and
# qaplyxbe-<version>-machine.msi (every user); their manifests allow CHROME_IDS and FIREFOX_IDS, as
# for `make deb`.
msi: windows
	cmake -S . -B $(WINDOWS_BUILD) -DQAP_CHROME_IDS="$(CHROME_IDS)" -DQAP_FIREFOX_IDS="$(FIREFOX_IDS)"
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target msi msi_machine

# Stops the Wine server of the build's prefix, then removes the whole Windows build, libraries
# included (`make clean` leaves it).
windows-clean:
	@if [ -d $(WINDOWS_BUILD)/wine ]; then WINEPREFIX=$(windows_abs)/wine /usr/lib/wine/wineserver64 -k 2>/dev/null || true; fi
	rm -rf $(WINDOWS_BUILD)

# Every test, in the normal build and again under AddressSanitizer + UndefinedBehaviorSanitizer,
# then every fuzz target for FUZZ_SECONDS seconds, then the style checks.
test: test-unit test-asan test-fuzz style

test-unit: setup-test build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: setup-test build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The whole suite of the normal and the sanitizer build, each test repeated STRESS_REPEAT (10) times
# while stress-ng loads every core (tests/stress.sh); not part of `make test`, which it outlasts.
# STRESS_WINDOWS=1 also runs the Windows suite under Wine three times under the same load.
STRESS_REPEAT ?= 10
test-stress: setup-test build build-asan $(if $(STRESS_WINDOWS),windows)
	@scripts/setup.sh stress
	STRESS_REPEAT=$(STRESS_REPEAT) WINDOWS_BUILD=$(WINDOWS_BUILD) tests/stress.sh \
		$(if $(STRESS_WINDOWS),--windows) $(BUILD) $(ASAN_BUILD)

# Runs the fuzz targets for FUZZ_SECONDS seconds each, from their seeds and the corpus earlier runs
# grew in $(FUZZ_BUILD)/fuzz/corpus; crash inputs land in $(FUZZ_BUILD)/fuzz/artifacts. For a long
# run: make fuzz FUZZ_SECONDS=3600 FUZZ_TARGETS=keystore
test-fuzz fuzz: build-fuzz
	ctest --test-dir $(FUZZ_BUILD) -L fuzz-smoke -R '$(FUZZ_TARGETS)' --output-on-failure -j $(JOBS)

# Builds like `build`, then runs every benchmark program of the build, then the whole-process
# benchmarks of the host (bench/process_bench.py).
bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; "$$b" || exit 1; done
	@echo "== bench/process_bench.py"; python3 bench/process_bench.py $(BUILD)

# One whole session against the real host over its stdio framing, in a throw-away application-data
# folder: a device credential requested, issued by a local test CA, stored and exported, then a
# signature made with it and verified against the test CA's root.
demo: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target qaplyxbe demo_client
	$(BUILD)/tests/host/demo_client $(BUILD)/host/qaplyxbe

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)

# Per-user install of the host and its browser manifests, without root (see scripts/install.sh).
# CHROME_IDS (Chromium family) and FIREFOX_IDS hold the extension ids the manifests allow,
# separated by commas; BROWSERS (for example chrome,firefox) and PREFIX (default ~/.local) choose
# where; FORCE=1 replaces files the installer did not write; DRY_RUN=1 only prints.
install_flags = $(if $(PREFIX),--prefix "$(PREFIX)") $(if $(FORCE),--force) $(if $(DRY_RUN),--dry-run)

install: build
	scripts/install.sh install --binary $(BUILD)/host/qaplyxbe \
		$(if $(CHROME_IDS),--chrome-ids "$(CHROME_IDS)") $(if $(FIREFOX_IDS),--firefox-ids "$(FIREFOX_IDS)") \
		$(if $(BROWSERS),--browsers "$(BROWSERS)") $(install_flags)

# Removes exactly what install wrote, so it needs no build.
uninstall:
	scripts/install.sh uninstall $(install_flags)

# The Debian and RPM packages, written into $(BUILD)/; their manifests allow CHROME_IDS and
# FIREFOX_IDS.
deb rpm: build
	@scripts/setup.sh package
	cmake -S . -B $(BUILD) -DQAP_CHROME_IDS="$(CHROME_IDS)" -DQAP_FIREFOX_IDS="$(FIREFOX_IDS)"
	cd $(BUILD) && cpack -G $(if $(filter rpm,$@),RPM,DEB)

# Every source formatted as .clang-format says and clean under .clang-tidy (any finding fails).
style: setup-test build
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.h')
	run-clang-tidy -p $(BUILD) -j $(JOBS) -quiet "$(CURDIR)/(base|keystore|diagnose|host|bench|tests)/"
