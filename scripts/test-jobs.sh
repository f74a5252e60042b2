#!/usr/bin/env bash
# Prints how many C++ tests ctest runs at once: one per core, and at least
# four. Most tests spend much of their time waiting on processes, engines,
# sshd and timers; on two cores, two at once left the cores 26 to 30 %
# idle, and four at once cut the stages by a fifth (ASan 326 s -> 270 s,
# the plain suite 231 s -> 173 s, all passing).
cores=$(nproc)
echo $((cores < 4 ? 4 : cores))
