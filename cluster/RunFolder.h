// What the commands of quorbel-part share: reading a run folder's plan and its parts' done marks.
#pragma once

#include "cluster/Plan.h"

#include <optional>
#include <string>

// The plan of the run in folder `run`; nothing, with *why saying so, when it is missing or broken.
std::optional<RunPlan> ReadPlan(const std::string& run, std::string* why);

// The same, saying on standard error why there is none.
std::optional<RunPlan> ReadPlanOrComplain(const std::string& run);

// The done mark of part `index` when it is there and carries the plan's token.
std::optional<PartDone> ReadPartDone(const std::string& run, const RunPlan& plan,
                                     std::uint32_t index);

// Writes "quorbel-cluster: MESSAGE" and a line end on standard error.
void Complain(const std::string& message);
