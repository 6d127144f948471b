// The policy in force: the one read from "orvane_agent.policy" at start and
// at every scan, or the defaults when there is no such file. New
// connections and new commands follow the policy of their moment; clients
// already served keep what they were granted.
#pragma once

#include <memory>

#include "control/policy_file.h"

// Reads the policy file again (or takes the defaults when it is missing),
// logs every line it skips with its number and reason, and puts the result
// in force.
void orvane_policy_reload();
// The policy in force; the pointer keeps it alive while a caller uses it.
std::shared_ptr<const orvane_policy_t> orvane_policy_current();

// Whether the address is a balancer listed by a "proxy" line.
bool orvane_policy_is_proxy(const char* shown_address);
// Whether the address may use the management port ("manage" lines).
bool orvane_policy_may_manage(const char* shown_address);
// Whether the address may connect to the engine ports ("allow" lines).
bool orvane_policy_may_connect(const char* shown_address);
