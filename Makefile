# Top-level driver for the CMake presets. A fresh machine needs `make demo` or `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

# Debian packages the build, the tests and the benchmarks need.
DEB_PACKAGES := build-essential cmake ninja-build ccache pkg-config \
                libgtest-dev libgmock-dev googletest \
                libsamplerate0-dev libsoxr-dev libspeexdsp-dev libpng-dev zlib1g-dev \
                libcli11-dev libsndfile1-dev nlohmann-json3-dev

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps configure build release test bench demo fuzz clean

all: build

deps:
	@missing=""; for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	fi

build/debug/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset debug >/dev/null

build/release/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset release >/dev/null

configure: deps
	cmake --preset debug >/dev/null
	cmake --preset release >/dev/null

build: deps build/debug/build.ninja
	cmake --build --preset debug -j $(JOBS)

release: deps build/release/build.ninja
	cmake --build --preset release -j $(JOBS)

test: build
	ctest --preset debug -j $(JOBS)

bench: release
	@for b in build/release/bin/bench_*; do [ -x "$$b" ] && { echo "== $$b"; "$$b" || exit 1; }; done

# Only the program and the libraries it runs: a newcomer's first command builds no test or benchmark.
demo: deps build/release/build.ninja
	cmake --build --preset release -j $(JOBS) --target orlanx-sim
	build/release/bin/orlanx-sim demo

# Longer fuzzing with libFuzzer (clang): FUZZ_SECONDS per target.
FUZZ_SECONDS ?= 60
FUZZ_PACKAGES := clang libclang-rt-14-dev
fuzz: deps
	@$(MAKE) --no-print-directory deps DEB_PACKAGES="$(FUZZ_PACKAGES)"
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target $$(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[a-z_]*\): .*/\1/p' | sort -u | tr '\n' ' ')
	@for f in build/fuzz/bin/fuzz_*; do echo "== $$f"; "$$f" -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 || exit 1; done

clean:
	rm -rf build
