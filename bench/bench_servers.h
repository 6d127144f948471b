// The servers measured: socat and the agent, each publishing the two engines.
#pragma once

#include <string>
#include <vector>

#include "bench/bench_system.h"

struct engine_t {
    char name[32] = {};   // the agent's engine name and folder
    char path[512] = {};  // the executable that the direct and socat targets run
    char args[128] = {};  // the engine's arguments, blank-separated
    int socat_port = 0;
    int agent_port = 0;
};

extern engine_t stockfish_engine;
extern engine_t scripted_engine;

struct servers_t {
    temp_dir_t root;
    std::string agent_dir;
    server_process_t socat[2];  // one relay for each engine
    server_process_t agent;
    bool management = false;  // the agent holds the management port
    // HAProxy in front of the agent (with a PROXY header) and of socat, for stockfish; its
    // ports take the places of the agent's and socat's in a copy of stockfish_engine. No pid:
    // HAProxy is not installed or did not start, and its rows are skipped.
    server_process_t haproxy;
    engine_t through_haproxy;
};

// The address HAProxy connects to the agent from; the agent's policy lists it as a balancer.
constexpr char balancer_source[] = "127.0.0.5";

constexpr int management_port = 53350;

std::vector<std::string> split_blanks(const std::string& text);
// The agent's policy file for the run: the defaults, the scripted engine's own commands
// ("big", "many") let through, and HAProxy's address listed as a balancer.
std::string agent_base_policy();
// Writes the agent's policy file and has a scan read it; false without the management port.
bool set_agent_policy(const servers_t& servers, const std::string& text);
bool start_servers(servers_t* servers);
pid_t server_of(const servers_t& servers, int target, const engine_t& engine);
// Waits until the server has no children left: the engines of earlier clients (agent) or the
// relays of earlier connections (socat) have ended, so one sample does not overlap the next.
void settle(const servers_t& servers, int target, const engine_t& engine);
