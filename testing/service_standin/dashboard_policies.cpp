// Account statistics under "api/dashboard/" and the policies under "api/policy/" (the policies
// themselves are set with the "policies" control).
#include <set>

#include "testing/service_standin/standin.hpp"

namespace standin {

namespace {

// Each figure is recounted from the store at every request, by going through the versions, jobs
// and configurations and keeping the caller's own. No running totals exist that other handlers
// would have to keep in step.
void stats(Call& call) {
    const Store& s = state.store;
    // A set, because `versions` holds one entry per version: a file with three live versions
    // counts once, and a file whose versions are all in the bin or deleted does not count.
    std::set<std::string> files;
    for (const auto& [id, v] : s.versions)
        if (v.user_id == call.uid() && version_is_live(v)) files.insert(v.file_id);
    std::int64_t original = 0, uploaded = 0, deduplicated = 0, backup_jobs = 0, restore_jobs = 0, active = 0;
    for (const auto& [id, job] : s.backup_jobs) {
        if (job.user_id != call.uid()) continue;
        ++backup_jobs;
        original += job.totals.original;
        uploaded += job.totals.uploaded;
        deduplicated += job.totals.deduplicated;
    }
    for (const auto& [id, job] : s.restore_jobs)
        if (job.user_id == call.uid()) ++restore_jobs;
    for (const auto& [id, config] : s.backup_configs)
        if (config.user_id == call.uid() && config.is_active) ++active;
    call.ok({{"total_files_protected", files.size()},
             {"total_original_bytes", original},
             {"total_uploaded_bytes", uploaded},
             {"total_deduplicated_bytes", deduplicated},
             {"active_backup_configs", active},
             {"total_backup_jobs", backup_jobs},
             {"total_restore_jobs", restore_jobs}});
}

// No entry means the user has not skipped the policy yet. The lookup uses `find`, so that merely
// asking creates no entry.
std::int64_t skips(const Call& call, const Policy& p) {
    const auto it = state.store.policy_skips.find({call.uid(), p.id});
    return it == state.store.policy_skips.end() ? 0 : it->second;
}

void pending(Call& call) {
    json list = json::array();
    for (const Policy& p : state.store.policies) {
        // Only acceptance takes a policy off the list: one skipped as often as allowed is still
        // listed, with "times_skipped" equal to "max_skips".
        if (state.store.policy_accepted.contains({call.uid(), p.id})) continue;
        list.push_back({{"policy_version_id", p.id},
                        {"policy_type", p.type},
                        {"policy_title", p.title},
                        {"version", p.version},
                        {"content", p.content},
                        {"max_skips", p.max_skips},
                        {"times_skipped", skips(call, p)}});
    }
    call.ok({{"list", list}});
}

// The policy that a decision names; the decision's other three texts are checked and not kept.
const Policy& decided(const Call& call) {
    const std::string id = call.body.uuid("policy_version_id");
    call.body.opt_text("ip_address");
    call.body.opt_text("user_agent");
    call.body.opt_text("physical_device_id");
    for (const Policy& p : state.store.policies)
        if (p.id == id) {
            // Checked here so that it holds for both decisions: an accepted policy can be neither
            // accepted again nor skipped.
            if (state.store.policy_accepted.contains({call.uid(), p.id}))
                refuse_conflict("This policy is already accepted.");
            return p;
        }
    refuse_not_found("policy");
}

void accept(Call& call) {
    const Policy& p = decided(call);
    state.store.policy_accepted.insert({call.uid(), p.id});
    changed(state.store.policy_accepted, {call.uid(), p.id});
    // The id in the answer is newly drawn and not stored; the acceptance is kept only as the pair
    // of user and policy.
    call.ok({{"id", state.next_id()}});
}

void skip(Call& call) {
    const Policy& p = decided(call);
    const std::int64_t used = skips(call, p);
    // With `max_skips` 3 and two skips used, this one passes, 3 is stored and the answer says 0
    // remaining; the next attempt finds 3 used and is refused. With `max_skips` 0 even the first
    // skip is refused.
    if (used >= p.max_skips) refuse_validation("This policy can no longer be skipped.");
    state.store.policy_skips[{call.uid(), p.id}] = used + 1;
    changed(state.store.policy_skips, {call.uid(), p.id});
    call.ok({{"id", state.next_id()}, {"remaining_skips", p.max_skips - used - 1}});
}

}  // namespace

void register_dashboard_and_policies() {
    add_route("GET", "api/dashboard/stats", Input::None, stats);
    add_route("GET", "api/policy/pending", Input::None, pending);
    add_route("POST", "api/policy/accept", Input::Object, accept);
    add_route("POST", "api/policy/skip", Input::Object, skip);
}

}  // namespace standin
