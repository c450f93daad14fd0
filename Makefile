# The commands a user needs; see the README.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
# CI treats warnings as errors.
WERROR ?= $(if $(CI),ON,OFF)
JOBS ?= $(shell nproc)

.PHONY: all deps vendor configure build test demo run bench install package clean

all: build

deps:
	@bash scripts/install-deps.sh

# The map library goes next to the interface's own files.
vendor: deps
	@mkdir -p frontend/vendor/leaflet
	@cp -r node_modules/leaflet/dist/. frontend/vendor/leaflet/

configure: vendor
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
		-DWANDREL_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

demo: build
	@./$(BUILD_DIR)/wandrel-server --demo

run: build
	@./$(BUILD_DIR)/wandrel

bench: build
	@./$(BUILD_DIR)/bench/motion_bench
	@./$(BUILD_DIR)/bench/server_bench

install: build
	@cmake --install $(BUILD_DIR)

package: build
	@cd $(BUILD_DIR) && cpack -G DEB

clean:
	@rm -rf $(BUILD_DIR)
