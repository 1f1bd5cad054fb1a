# One entry point for setting up, building and testing. Every target that builds installs the
# Debian packages first (make deps), so any of them works first on a fresh machine.
#   make deps   install the Debian packages the build and the tests need
#   make build  release build in build/
#   make test   sanitizer build in build-san/ (warnings are errors), every test through ctest
#   make run    build and start omblar in the foreground on the loopback interface
#   make demo   omblar against the fake appliance gateway, with a vkVM client printing what it sees
#   make fuzz   the libFuzzer targets, each for FUZZ_SECONDS, in a clang build in build-fuzz/

JOBS ?= $(shell nproc)
# Two tests per core, and slots for the long end-to-end tests on top: they start first and spend
# most of their time waiting for a daemon or a timer, and would otherwise hold a core each while the
# unit tests queue behind them.
TEST_JOBS ?= $(shell echo $$(( 2 * $$(nproc) + 4 )))
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?= $(sort $(basename $(notdir $(wildcard tests/fuzz/*_fuzz.cpp))))
DEB_PACKAGES := build-essential cmake ninja-build clang pkg-config \
  libjson-c-dev libsqlite3-dev libprotobuf-c-dev protobuf-c-compiler \
  libavahi-client-dev libssl-dev libboost-dev libcurl4-openssl-dev \
  librapidxml-dev libgtest-dev libgmock-dev libbenchmark-dev \
  protobuf-compiler python3-protobuf avahi-daemon avahi-utils dbus \
  sqlite3 openssl iproute2 util-linux libclang-rt-14-dev lld

.PHONY: deps build build-san test run demo fuzz clean

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  SUDO=; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

# The sanitizer build is clang's: it compiles the tests in two thirds of the time gcc takes.
build-san: deps
	cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRUK_SANITIZE=ON -DRUK_WERROR=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-san -j $(JOBS)

test: build-san
	cd build-san && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

run: build
	mkdir -p build/run-data
	./build/connectors/appliance-gateway/omblar --sqlitedir build/run-data --loglevel 6

# exec: a shell left between make and the demo ends by Ctrl-C's SIGINT once the demo is done, and make
# would report "Interrupt" after a clean stop; without it, make ends quietly with status 130
demo: build
	OMBLAR=$(CURDIR)/build/connectors/appliance-gateway/omblar \
	  PYTHONPATH=$(CURDIR)/build/src/rukvdc/pbuf/python:$(CURDIR)/tests/support:$(CURDIR)/tests/e2e \
	  exec /usr/bin/python3 tests/e2e/omblar_demo.py $(DEMO_ARGS)

# each target in turn; a finding stops the run and leaves its input as build-fuzz/crash-*
fuzz: deps
	@for target in $(FUZZ_TARGETS); do \
	  echo "== $$target, $(FUZZ_SECONDS) s"; \
	  FUZZ_JOBS=$(JOBS) sh tests/fuzz/run_fuzz.sh . build-fuzz $(FUZZ_SECONDS) $$target || exit 1; \
	done

clean:
	rm -rf build build-san build-fuzz
