# The commands a user needs; see the README.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
# The sanitizer build and the package's build keep to folders of their own.
SANITIZE_DIR ?= build-asan
RELEASE_DIR ?= build-release
# The Windows build, with the libraries it builds for itself in deps/.
WINDOWS_DIR ?= build-win
# CI treats warnings as errors.
WERROR ?= $(if $(CI),ON,OFF)
JOBS ?= $(shell nproc)

.PHONY: all deps vendor configure build test sanitize demo run bench soak install package windows \
	windows-package windows-test clean

all: build

deps:
	@bash scripts/install-deps.sh

# The map library and the offline world map go next to the interface's own
# files (the build copies them too; this serves a page before anything is built).
vendor: deps
	@mkdir -p frontend/vendor/leaflet
	@cp -r node_modules/leaflet/dist/. frontend/vendor/leaflet/
	@mkdir -p frontend/vendor/topojson-client frontend/vendor/world-atlas
	@cp node_modules/topojson-client/src/*.js node_modules/topojson-client/LICENSE frontend/vendor/topojson-client/
	@cp node_modules/world-atlas/countries-110m.json node_modules/world-atlas/LICENSE frontend/vendor/world-atlas/

configure: vendor
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
		-DWANDREL_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The C++ tests again under AddressSanitizer and UBSan. -O1 keeps the
# instrumented build and its run quick; the node tests add nothing here.
sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DWANDREL_SANITIZE=ON \
		-DWANDREL_BROWSER_TESTS=OFF -DWANDREL_BENCH=OFF -DWANDREL_WERROR=$(WERROR) >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@UBSAN_OPTIONS=print_stacktrace=1 \
		LSAN_OPTIONS=suppressions=$(CURDIR)/tests/support/lsan.supp \
		ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

demo: build
	@./$(BUILD_DIR)/wandrel-server --demo

run: build
	@./$(BUILD_DIR)/wandrel

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target motion_bench server_bench phones_bench
	@./$(BUILD_DIR)/bench/motion_bench
	@./$(BUILD_DIR)/bench/server_bench
	@./$(BUILD_DIR)/bench/phones_bench

# Several minutes; WANDREL_SOAK_SECONDS and WANDREL_SOAK_KILLS shorten it.
soak: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target soak
	@cd $(BUILD_DIR) && ./bench/soak

install: build
	@cmake --install $(BUILD_DIR)

# Only the three programs, optimized as the tests ran them but without debug
# information, which CPack strips besides.
package: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DWANDREL_TESTS=OFF -DWANDREL_BENCH=OFF \
		-DWANDREL_WERROR=$(WERROR) >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)
	@cd $(RELEASE_DIR) && cpack -G DEB

# 64-bit Windows programs, cross-compiled with mingw-w64. The libraries Debian
# has no Windows build of are built from its source packages the first time.
# WINDOWS_TESTS=ON builds the tests that make windows-test runs;
# WINDOWS_LINUX_BUILD names the Linux build whose fake phone some of them use.
WINDOWS_TESTS ?= OFF
WINDOWS_LINUX_BUILD ?=
# The browser files make windows-test runs against the Windows server: a
# list (tests/windows/CMakeLists.txt has the default) or "all".
WINDOWS_BROWSER_FILES ?=
windows: vendor
	@bash scripts/install-deps.sh windows
	@JOBS=$(JOBS) bash scripts/windows/build-deps.sh $(WINDOWS_DIR)
	@cmake -S . -B $(WINDOWS_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/windows-toolchain.cmake \
		-DWANDREL_WINDOWS_DEPS=$(CURDIR)/$(WINDOWS_DIR)/deps -DWANDREL_TESTS=$(WINDOWS_TESTS) \
		-DWANDREL_LINUX_BUILD=$(WINDOWS_LINUX_BUILD) \
		$(if $(WINDOWS_BROWSER_FILES),-DWANDREL_WINDOWS_BROWSER_FILES="$(WINDOWS_BROWSER_FILES)") \
		-DWANDREL_BENCH=OFF -DWANDREL_WERROR=$(WERROR) >/dev/null
	@cmake --build $(WINDOWS_DIR) -j $(JOBS)

# The Windows installer and a ZIP of the same files, in build-win/.
windows-package: windows
	@cd $(WINDOWS_DIR) && cpack -G "NSIS;ZIP" >/dev/null

# The Windows build's tests under wine, in a wine prefix made afresh; the
# packages are made first, for the test that installs them, and the Linux
# build's fake phone, which the Windows programs are driven against.
windows-test: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target phone_on_loopback tunnel_phone_on_loopback
	@$(MAKE) --no-print-directory windows-package WINDOWS_TESTS=ON \
		WINDOWS_LINUX_BUILD=$(CURDIR)/$(BUILD_DIR)
	@rm -rf $(WINDOWS_DIR)/wine
	@ctest --test-dir $(WINDOWS_DIR) --output-on-failure -j $(JOBS)

clean:
	@rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(RELEASE_DIR)
