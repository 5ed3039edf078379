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

# Longer fuzzing with libFuzzer (clang): FUZZ_SECONDS per target, one target after the other.
# Each target keeps its corpus in build/fuzz/corpus/NAME between runs (the first run starts from
# the target's built-in seeds), uses tests/fuzz/NAME/NAME.dict when there is one, and leaves
# crashing inputs in build/fuzz/artifacts and its output in build/fuzz/logs. Every target runs
# even when one fails; the summary lists them all and the step fails if any did.
FUZZ_SECONDS ?= 60
FUZZ_NICE ?= 10
# The symbolizer (llvm) for readable reports, and the clang runtime of the installed clang.
FUZZ_PACKAGES := clang llvm libclang-rt-dev
fuzz: deps
	@$(MAKE) --no-print-directory deps DEB_PACKAGES="$(FUZZ_PACKAGES)"
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target $$(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[a-z_]*\): .*/\1/p' | sort -u | tr '\n' ' ')
	@mkdir -p build/fuzz/corpus build/fuzz/artifacts build/fuzz/logs; \
	summary=""; failed=0; \
	for f in build/fuzz/bin/fuzz_*; do \
	  name=$${f##*/fuzz_}; corpus=build/fuzz/corpus/$$name; log=build/fuzz/logs/$$name.log; \
	  dict=tests/fuzz/$$name/$$name.dict; dictArg=""; [ -f $$dict ] && dictArg="-dict=$$dict"; \
	  mkdir -p $$corpus; echo "== $$name"; \
	  nice -n $(FUZZ_NICE) $$f $$corpus $$dictArg -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=build/fuzz/artifacts/$$name- > $$log 2>&1; rc=$$?; \
	  tail -n 20 $$log; \
	  execs=$$(sed -n 's/^stat::number_of_executed_units: *//p' $$log | tail -n 1); \
	  cov=$$(grep -o 'cov: [0-9]*' $$log | tail -n 1 | cut -d' ' -f2); \
	  if [ $$rc -eq 0 ]; then result=ok; else result="FAILED (exit $$rc, see $$log)"; failed=1; fi; \
	  summary="$$summary$$(printf '%-20s execs %-10s cov %-6s corpus %-5s %s' $$name "$${execs:-?}" "$${cov:-?}" "$$(ls $$corpus | wc -l)" "$$result")\n"; \
	done; \
	printf "== fuzz summary (%s s per target)\n$$summary" $(FUZZ_SECONDS); \
	exit $$failed

clean:
	rm -rf build
