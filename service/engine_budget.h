// The machine's shares: the Threads of all running engines of all entries
// together stay within the machine's processors, and their Hash within half
// of its memory (in MB), unless the policy file sets other totals ("budget
// Threads 12") or none ("budget Hash off"). A policy may give any other spin
// option a budget the same way.
//
// Every running engine counts at what it was granted, or at its declared
// default while it has been granted nothing; its share goes back when it
// ends. Grants are decided and recorded under orvane_budget_lock, so that
// clients asking at the same moment never share out more than the whole.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "control/policy_file.h"
#include "service/command_filter.h"

extern std::mutex orvane_budget_lock;

// The option's budget total in force, or -1 when it has none.
long long orvane_budget_total(const orvane_policy_t& policy, const std::string& option);

// The rest, with orvane_budget_lock held. An engine is known by the address
// of its client's session.
//
// The budgets of the engine's declared spin options, with what the other
// running engines leave.
std::vector<orvane_budget_view_t> orvane_budget_views(const orvane_policy_t& policy,
                                                      const void* engine,
                                                      const std::vector<orvane_option_decl_t>& declared);
// The engine starts counting; what is recorded for an engine that has not
// joined, or has left, is not kept.
void orvane_budget_join(const void* engine);
// A grant, or (granted false) the declared default, which counts only while
// the engine has no grant of that option.
void orvane_budget_record(const void* engine, const std::string& option, long long value,
                          bool granted);
// The engine has ended: its shares go back.
void orvane_budget_leave(const void* engine);
