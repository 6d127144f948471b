// The phases of a run, each measuring a group of rows and adding its figures.
#pragma once

#include "bench/bench_servers.h"

// Rows measured one sample at a time, the targets taking turns.
void measure_handshakes(const servers_t& servers);
void measure_round_trips(const servers_t& servers);
void measure_policies(const servers_t& servers);
void measure_bursts(const servers_t& servers);
void measure_writes(const servers_t& servers);
void measure_exchanges(const servers_t& servers);
// Handshake and round trip through HAProxy: in front of the agent and in front of socat.
void measure_balancer(const servers_t& servers);
// Concurrency: many clients at once on one engine.
void measure_crowd(const servers_t& servers, int clients);
// Idle: what the servers do while nothing happens.
void measure_idle(const servers_t& servers, const char* when);
// How busy the machine's processors are over one second, in percent.
double machine_busy_percent();
