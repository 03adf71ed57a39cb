# The two commands of the README: `make run` boots the image in QEMU,
# `make test` builds and runs every test. Both install what is missing first.
BUILD  ?= build
JOBS   ?= $(shell nproc)
CMAKE_FLAGS ?=
# Firmware of `make run`: bios (SeaBIOS, the default) or uefi (OVMF).
FIRMWARE ?= bios

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@sh scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Builds only what the boot needs (the image, its test kernel and the run
# target's own inputs), so a first boot does not wait for the test tree.
RUN_TARGET = $(if $(filter uefi,$(FIRMWARE)),run_uefi,run)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGET)

test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

bench: build
	@cmake --build $(BUILD) --target bench

clean:
	rm -rf $(BUILD)
