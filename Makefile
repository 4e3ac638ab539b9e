# Thin driver over the CMake builds (CMakePresets.json has the same three): firmware (cross) in
# $(BUILD)/firmware, host in $(BUILD)/host, fuzz (clang, sanitizers) in $(BUILD)/fuzz. BUILD=dir puts
# all three there, and the host build's tests then read the images from dir/firmware and build the
# fuzz targets in dir/fuzz. Every target first makes sure the tools are installed (scripts/setup).

BUILD      ?= build
FW_DIR     := $(BUILD)/firmware
HOST_DIR   := $(BUILD)/host
FUZZ_DIR   := $(BUILD)/fuzz
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
IMAGE      := $(FW_DIR)/speed_control.elf
BOARDSIM   := $(HOST_DIR)/sim/boardsim

MAKEFLAGS  += --no-print-directory

.PHONY: all setup firmware host test run run-web size flash debug debug-sim bench-sim bench fuzz record-golden scenarios coverage clean

all: firmware host

setup:
	@scripts/setup

# CCACHE_HASHDIR: with ccache (CMAKE_CXX_COMPILER_LAUNCHER) and a base_dir over several checkouts,
# an image's debug information would otherwise name the sources of the checkout that filled the
# cache, for GDB and make coverage alike; the firmware's few objects are cheap to compile per tree.
firmware: setup
	@cmake -S . -B $(FW_DIR) --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake >/dev/null
	@CCACHE_HASHDIR=1 cmake --build $(FW_DIR) -j $(JOBS)

host: setup
	@cmake -S . -B $(HOST_DIR) -DFIRMWARE_DIR=$(abspath $(FW_DIR)) -DFUZZ_DIR=$(abspath $(FUZZ_DIR)) >/dev/null
	@cmake --build $(HOST_DIR) -j $(JOBS)

test: firmware host
	@cd $(HOST_DIR) && ctest --output-on-failure -j $(JOBS)

run: firmware host
	@$(HOST_DIR)/sim/boardsim-run $(IMAGE)

# The board in a browser: the page at http://127.0.0.1:$(WEB_PORT)/ (Ctrl-C stops).
WEB_PORT ?= 8080
run-web: firmware host
	@$(BOARDSIM) --web $(WEB_PORT) $(IMAGE)

size: firmware
	@scripts/size-report $(FW_DIR) speed_control

flash: firmware
	@scripts/flash $(FW_DIR)/speed_control.bin

# GDB with the project's .gdbinit (load, reset halt, break at main): on the board through OpenOCD,
# or on the board simulator.
debug: firmware
	@scripts/debug board $(IMAGE)

debug-sim: firmware host
	@scripts/debug sim $(IMAGE) $(BOARDSIM)

bench-sim: firmware host
	@scripts/bench-sim $(BOARDSIM) $(IMAGE)

bench: firmware host
	@scripts/bench $(BUILD)

# Every scenarios/IMAGE/*.yaml against its image, in parallel: one line each, and
# build/scenarios/junit.xml for CI.
scenarios: firmware host
	@scripts/run-scenarios $(BOARDSIM) $(FW_DIR) scenarios $(BUILD)/scenarios --jobs $(JOBS)

# Firmware line coverage of the scenarios and the system tests: build/coverage/html/index.html.
coverage: firmware host
	@scripts/coverage $(BUILD) $(JOBS)

# Re-records the simulator's reference results (tests/sim/golden) after a deliberate change of what
# it computes (timing, models); the sim_golden test compares every run with them.
record-golden: host
	@python3 tests/sim/golden/golden.py record $(BOARDSIM)

# Longer runs of the fuzz targets and of the differential test against the C library.
fuzz: host
	@FUZZ_DIR=$(FUZZ_DIR) JOBS=$(JOBS) scripts/fuzz long
	@PRINTF_DIFF_CASES=$${PRINTF_DIFF_CASES:-5000000} $(HOST_DIR)/printf_diff_test --gtest_filter='*Library*'

clean:
	rm -rf $(BUILD)
