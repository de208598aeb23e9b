# Thin front door: every target calls a script under scripts/.
.PHONY: all setup build test run bench fuzz format

all: build

setup:
	scripts/setup

build: setup
	scripts/build release

test:
	scripts/test

run:
	scripts/run

bench:
	scripts/bench

fuzz:
	scripts/fuzz

format:
	find launcher bench \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 | xargs -0 clang-format -i
