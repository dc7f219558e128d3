// Routes whose features have not landed yet. Each answers what its feature answers when its
// service is missing: 503 with the feature's code. A feature that lands deletes its block here
// and defines its handlers in its own source file.

#include <string>

#include "runner/internal/workspace/answer.h"
#include "runner/internal/workspace/server.h"

namespace runner::workspace {
namespace {

void unavailable(base::http::ResponseWriter& w, std::string_view code, std::string_view message) {
  writeErr(w, 503, code, message);
}

}  // namespace

// ---- Workspace listing, local projects, files, browsing, materialisation, snapshots, exec, groups
// ----

// ---- Terminal sessions and script runs ----

// ---- Agents, fleet and rooms ----

// No agent detection yet: no data, whatever `fresh` asks.
AgentsView Server::agentsView(R&) { return AgentsView{}; }
void Server::handleCompanionStatus(W& w, R&) {
  unavailable(w, "companion_unavailable", "the companion is not available on this runner");
}
void Server::handleCompanionUsage(W& w, R&) {
  unavailable(w, "usage_unavailable", "usage ledger is not configured");
}
void Server::handleCompanionCapacity(W& w, R&) {
  unavailable(w, "capacity_unavailable", "provider capacity is not available on this runner");
}
void Server::handleRouteDecision(W& w, R&) {
  unavailable(w, "routing_unavailable", "auto routing is not configured");
}
void Server::handleBacklogState(W& w, R&) {
  unavailable(w, "backlog_unavailable", "the backlog sweeper is not configured");
}
void Server::handleBacklogAdd(W& w, R&) {
  unavailable(w, "backlog_unavailable", "the backlog sweeper is not configured");
}
void Server::handleBacklogPause(W& w, R&) {
  unavailable(w, "backlog_unavailable", "the backlog sweeper is not configured");
}
void Server::handleBacklogResume(W& w, R&) {
  unavailable(w, "backlog_unavailable", "the backlog sweeper is not configured");
}
void Server::handleBacklogRemove(W& w, R&) {
  unavailable(w, "backlog_unavailable", "the backlog sweeper is not configured");
}
void Server::handleEconomy(W& w, R&) {
  unavailable(w, "economy_unavailable",
              "the economic ledger needs a usage ledger and a config path");
}
void Server::handleEconomyConfig(W& w, R&) {
  unavailable(w, "economy_unavailable", "the economic ledger is not configured");
}
void Server::handleProviderLogin(W& w, R&) {
  unavailable(w, "login_unavailable", "provider logins are not available on this runner");
}
void Server::handleProviderLogout(W& w, R&) {
  unavailable(w, "login_unavailable", "provider logins are not available on this runner");
}
void Server::handleCodexLogin(W& w, R&) {
  unavailable(w, "login_unavailable", "provider logins are not available on this runner");
}
void Server::handleCodexLogout(W& w, R&) {
  unavailable(w, "login_unavailable", "provider logins are not available on this runner");
}
void Server::handleRoomMerge(W& w, R&) {
  unavailable(w, "room_unconfigured", "rooms are not configured on this runner");
}
void Server::handleRoomWake(W& w, R&) {
  unavailable(w, "rooms_unavailable", "rooms are not available on this runner");
}
void Server::handleRoomWorktree(W& w, R&) {
  unavailable(w, "rooms_unavailable", "rooms are not available on this runner");
}
void Server::handleHubRooms(W& w, R&) {
  unavailable(w, "hub_unavailable", "the agent hub is not available on this runner");
}
void Server::handleHubThread(W& w, R&) {
  unavailable(w, "hub_unavailable", "the agent hub is not available on this runner");
}
void Server::handleHubSay(W& w, R&) {
  unavailable(w, "hub_unavailable", "the agent hub is not available on this runner");
}
void Server::handleHubSeats(W& w, R&) {
  unavailable(w, "hub_unavailable", "the agent hub is not available on this runner");
}
void Server::handleRoundtable(W& w, R&) {
  unavailable(w, "hub_unavailable", "the agent hub is not available on this runner");
}
void Server::handleAgentShelf(W& w, R&) {
  unavailable(w, "agents_unavailable", "agents are not available on this runner");
}
void Server::handleAgentCall(W& w, R&) {
  unavailable(w, "agents_unavailable", "agents are not available on this runner");
}
void Server::handleRunList(W& w, R&) {
  unavailable(w, "fleet_disabled", "the agent fleet is not running on this runner");
}
void Server::handleRunCreate(W& w, R&) {
  unavailable(w, "fleet_disabled", "the agent fleet is not running on this runner");
}
void Server::handleRunGet(W& w, R&) {
  unavailable(w, "fleet_disabled", "the agent fleet is not running on this runner");
}
void Server::handleRunPrune(W& w, R&) {
  unavailable(w, "fleet_disabled", "the agent fleet is not running on this runner");
}
void Server::handleRunStream(W& w, R&) {
  unavailable(w, "fleet_disabled", "the agent fleet is not running on this runner");
}
void Server::handleRunEvents(W& w, R&) {
  unavailable(w, "fleet_disabled", "the agent fleet is not running on this runner");
}
void Server::handleRunCancel(W& w, R&) {
  unavailable(w, "fleet_disabled", "the agent fleet is not running on this runner");
}

// ---- Git and GitHub ----
void Server::handleGitStatus(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitLog(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitDiff(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitCommit(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitPush(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitPull(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitBranches(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitChanges(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitShow(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitCheckout(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitFetch(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitMerge(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitConflict(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitRemote(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitRemoteProtocol(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitRemoteCheck(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitAuth(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitPulls(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitPullComments(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitPullReview(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitBlame(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitRebaseInteractive(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitIdentity(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitSSHKey(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitResolve(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitRestore(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitStashList(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitStash(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitCherryPick(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitRevert(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitBranchOp(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleGitTag(W& w, R&) {
  unavailable(w, "git_unavailable", "git is not available on this runner");
}
void Server::handleReviewCreate(W& w, R&) {
  unavailable(w, "review_unavailable", "code review is not available on this runner");
}
void Server::handleReviewList(W& w, R&) {
  unavailable(w, "review_unavailable", "code review is not available on this runner");
}
void Server::handleReviewSettings(W& w, R&) {
  unavailable(w, "review_unavailable", "code review is not available on this runner");
}
void Server::handleReviewGet(W& w, R&) {
  unavailable(w, "review_unavailable", "code review is not available on this runner");
}
void Server::handleReviewCancel(W& w, R&) {
  unavailable(w, "review_unavailable", "code review is not available on this runner");
}
void Server::handleGitHubAccounts(W& w, R&) {
  unavailable(w, "accounts_unavailable", "account profiles are not available on this runner");
}
void Server::handleGitHubAccountAdd(W& w, R&) {
  unavailable(w, "accounts_unavailable", "account profiles are not available on this runner");
}
void Server::handleGitHubAccountRemove(W& w, R&) {
  unavailable(w, "accounts_unavailable", "account profiles are not available on this runner");
}
void Server::handleGitHubAccountDefault(W& w, R&) {
  unavailable(w, "accounts_unavailable", "account profiles are not available on this runner");
}
void Server::handleGitAccountBind(W& w, R&) {
  unavailable(w, "accounts_unavailable", "account profiles are not available on this runner");
}
void Server::handleGitAccountExport(W& w, R&) {
  unavailable(w, "accounts_unavailable", "account profiles are not available on this runner");
}
void Server::handleSearch(W& w, R&) {
  unavailable(w, "search_unavailable", "search is not available on this runner");
}
void Server::handleFiles(W& w, R&) {
  unavailable(w, "search_unavailable", "search is not available on this runner");
}
void Server::handleWorktreeList(W& w, R&) {
  unavailable(w, "worktrees_unavailable", "worktrees are not available on this runner");
}
void Server::handleWorktreeAdd(W& w, R&) {
  unavailable(w, "worktrees_unavailable", "worktrees are not available on this runner");
}
void Server::handleWorktreeRemove(W& w, R&) {
  unavailable(w, "worktrees_unavailable", "worktrees are not available on this runner");
}

// ---- Flows and lanes ----
void Server::handleGraphExecute(W& w, R&) {
  unavailable(w, "graph_unavailable", "block graphs are not available on this runner");
}
void Server::handleGraphInvoke(W& w, R&) {
  unavailable(w, "graph_unavailable", "block graphs are not available on this runner");
}
void Server::handleFlowValidate(W& w, R&) {
  unavailable(w, "flows_unavailable", "flows are not available on this runner");
}
void Server::handleFlowList(W& w, R&) {
  unavailable(w, "flows_unavailable", "flows are not available on this runner");
}
void Server::handleFlowRead(W& w, R&) {
  unavailable(w, "flows_unavailable", "flows are not available on this runner");
}
void Server::handleFlowWrite(W& w, R&) {
  unavailable(w, "flows_unavailable", "flows are not available on this runner");
}
void Server::handleFlowRunList(W& w, R&) {
  unavailable(w, "flows_unavailable", "flows are not available on this runner");
}
void Server::handleFlowRunStart(W& w, R&) {
  unavailable(w, "flows_unavailable", "flows are not available on this runner");
}
void Server::handleFlowRunGet(W& w, R&) {
  unavailable(w, "flows_unavailable", "flows are not available on this runner");
}
void Server::handleFlowRunApprove(W& w, R&) {
  unavailable(w, "flows_unavailable", "flows are not available on this runner");
}
void Server::handleFlowRunAnswer(W& w, R&) {
  unavailable(w, "flows_unavailable", "flows are not available on this runner");
}
void Server::handleFlowRunCancel(W& w, R&) {
  unavailable(w, "flows_unavailable", "flows are not available on this runner");
}
void Server::handleFlowRunStream(W& w, R&) {
  unavailable(w, "flows_unavailable", "flows are not available on this runner");
}
void Server::handleLanes(W& w, R&) {
  unavailable(w, "lanes_unconfigured", "no lanes are configured on this runner");
}
void Server::handlePrivacyMap(W& w, R&) {
  unavailable(w, "lanes_unconfigured", "no lanes are configured on this runner");
}
void Server::handleApprovals(W& w, R&) {
  unavailable(w, "approvals_unconfigured", "no human lanes are configured on this runner");
}
void Server::handleApprovalAnswer(W& w, R&) {
  unavailable(w, "approvals_unconfigured", "no human lanes are configured on this runner");
}

// ---- Knowledge ----
void Server::handleCompanionMemoryList(W& w, R&) {
  unavailable(w, "memory_unavailable", "local memory store is not configured");
}
void Server::handleCompanionMemoryAppend(W& w, R&) {
  unavailable(w, "memory_unavailable", "local memory store is not configured");
}
void Server::handleDecisionsList(W& w, R&) {
  unavailable(w, "decisions_unavailable", "decision records are not available on this runner");
}
void Server::handleDecisionPromote(W& w, R&) {
  unavailable(w, "journal_disabled", "this runner has no journal to promote from");
}
void Server::handleJournalList(W& w, R&) {
  unavailable(w, "journal_disabled", "journal store is not configured");
}
void Server::handleJournalAppend(W& w, R&) {
  unavailable(w, "journal_disabled", "journal store is not configured");
}
void Server::handleJournalStats(W& w, R&) {
  unavailable(w, "journal_disabled", "journal store is not configured");
}
void Server::handleJournalSessions(W& w, R&) {
  unavailable(w, "journal_disabled", "journal store is not configured");
}
void Server::handleJournalSaid(W& w, R&) {
  unavailable(w, "journal_disabled", "journal store is not configured");
}
void Server::handleRecall(W& w, R&) {
  unavailable(w, "recall_disabled", "recall is not wired on this runner");
}
void Server::handleRecallStatus(W& w, R&) {
  unavailable(w, "recall_disabled", "recall is not wired on this runner");
}
void Server::handleRecallReindex(W& w, R&) {
  unavailable(w, "recall_disabled", "recall is not wired on this runner");
}
void Server::handleRecallTerms(W& w, R&) {
  unavailable(w, "recall_disabled", "recall is not wired on this runner");
}
void Server::handleRecordingUpload(W& w, R&) {
  unavailable(w, "recordings_unavailable", "recordings are not available on this runner");
}
void Server::handleMediaPlan(W& w, R&) {
  unavailable(w, "media_disabled", "media indexing is not wired on this runner");
}
void Server::handleMediaIndex(W& w, R&) {
  unavailable(w, "media_disabled", "media indexing is not wired on this runner");
}
void Server::handleMediaList(W& w, R&) {
  unavailable(w, "media_disabled", "media indexing is not wired on this runner");
}
void Server::handleAsk(W& w, R&) {
  unavailable(w, "rag_disabled", "asking is not wired on this runner");
}
void Server::handleMemoryList(W& w, R&) {
  unavailable(w, "memory_disabled", "assistant memory is not wired on this runner");
}
void Server::handleMemoryRemember(W& w, R&) {
  unavailable(w, "memory_disabled", "assistant memory is not wired on this runner");
}
void Server::handleMemoryConsolidate(W& w, R&) {
  unavailable(w, "memory_disabled", "assistant memory is not wired on this runner");
}

// ---- Project mapping ----
void Server::handleImport(W& w, R&) {
  unavailable(w, "mapping_unavailable", "project mapping is not available on this runner");
}
void Server::handleMap(W& w, R&) {
  unavailable(w, "mapping_unavailable", "project mapping is not available on this runner");
}
void Server::handleMapExpand(W& w, R&) {
  unavailable(w, "mapping_unavailable", "project mapping is not available on this runner");
}
void Server::handleMapDecide(W& w, R&) {
  unavailable(w, "mapping_unavailable", "project mapping is not available on this runner");
}
void Server::handleMapGroups(W& w, R&) {
  unavailable(w, "mapping_unavailable", "project mapping is not available on this runner");
}
void Server::handleFeatures(W& w, R&) {
  unavailable(w, "mapping_unavailable", "project mapping is not available on this runner");
}
void Server::handleFeaturesIndex(W& w, R&) {
  unavailable(w, "mapping_unavailable", "project mapping is not available on this runner");
}
void Server::handleFeaturesDrift(W& w, R&) {
  unavailable(w, "mapping_unavailable", "project mapping is not available on this runner");
}
void Server::handleFeaturesDeclare(W& w, R&) {
  unavailable(w, "mapping_unavailable", "project mapping is not available on this runner");
}
void Server::handleBlocks(W& w, R&) {
  unavailable(w, "mapping_unavailable", "project mapping is not available on this runner");
}

// ---- Environments ----
void Server::handleVoiceStatus(W& w, R&) {
  unavailable(w, "voice_unavailable", "voice is not available on this runner");
}
void Server::handleVoiceSpeak(W& w, R&) {
  unavailable(w, "voice_absent",
              "neural voice is not installed on this machine: run scripts/piper-install.sh");
}
void Server::handleBrainList(W& w, R&) {
  unavailable(w, "brains_unavailable", "this runner was not started as a brain host");
}
void Server::handleBrainCreate(W& w, R&) {
  unavailable(w, "brains_unavailable", "this runner was not started as a brain host");
}
void Server::handleBrainDelete(W& w, R&) {
  unavailable(w, "brains_unavailable", "this runner was not started as a brain host");
}
void Server::handleBrainToken(W& w, R&) {
  unavailable(w, "brains_unavailable", "this runner was not started as a brain host");
}
void Server::handleBrainImport(W& w, R&) {
  unavailable(w, "brains_unavailable", "this runner was not started as a brain host");
}
void Server::handleBrainGraph(W& w, R&) {
  unavailable(w, "brains_unavailable", "this runner was not started as a brain host");
}
void Server::handleBrainUpload(W& w, R&) {
  unavailable(w, "brains_unavailable", "this runner was not started as a brain host");
}
void Server::handleBrainSnapshot(W& w, R&) {
  unavailable(w, "brains_unavailable", "this runner was not started as a brain host");
}
void Server::handleBrainProxy(W& w, R&) {
  unavailable(w, "brains_unavailable", "this runner was not started as a brain host");
}
void Server::handleBrowserSessions(W& w, R&) {
  unavailable(w, "browsers_unavailable", "browser sessions are not enabled on this runner");
}
void Server::handleBrowserSession(W& w, R&) {
  unavailable(w, "browsers_unavailable", "browser sessions are not enabled on this runner");
}
void Server::handleBrowserAct(W& w, R&) {
  unavailable(w, "browsers_unavailable", "browser sessions are not enabled on this runner");
}
void Server::handleBrowserRead(W& w, R&) {
  unavailable(w, "browsers_unavailable", "browser sessions are not enabled on this runner");
}
void Server::handleBrowserShot(W& w, R&) {
  unavailable(w, "browsers_unavailable", "browser sessions are not enabled on this runner");
}
void Server::handleBrowserCdp(W& w, R&) {
  unavailable(w, "browsers_unavailable", "browser sessions are not enabled on this runner");
}
void Server::handleBrowserHold(W& w, R&) {
  unavailable(w, "browsers_unavailable", "browser sessions are not enabled on this runner");
}
void Server::handleBrowserInstall(W& w, R&) {
  unavailable(w, "browsers_unavailable", "browser sessions are not enabled on this runner");
}
void Server::handleWorldsList(W& w, R&) {
  unavailable(w, "worlds_unavailable", "this runner was started without task worlds");
}
void Server::handleWorldCreate(W& w, R&) {
  unavailable(w, "worlds_unavailable", "this runner was started without task worlds");
}
void Server::handleWorldDelete(W& w, R&) {
  unavailable(w, "worlds_unavailable", "this runner was started without task worlds");
}
void Server::handleWorldAction(W& w, R&) {
  unavailable(w, "worlds_unavailable", "this runner was started without task worlds");
}
void Server::handleDockerContainers(W& w, R&) {
  unavailable(w, "docker_unavailable", "docker is not reachable from this runner");
}
void Server::handleDockerLogs(W& w, R&) {
  unavailable(w, "docker_unavailable", "docker is not reachable from this runner");
}
void Server::handleDockerAction(W& w, R&) {
  unavailable(w, "docker_unavailable", "docker is not reachable from this runner");
}
void Server::handleDockerImages(W& w, R&) {
  unavailable(w, "docker_unavailable", "docker is not reachable from this runner");
}
void Server::handleDockerVolumes(W& w, R&) {
  unavailable(w, "docker_unavailable", "docker is not reachable from this runner");
}
void Server::handleDockerUsage(W& w, R&) {
  unavailable(w, "docker_unavailable", "docker is not reachable from this runner");
}
void Server::handleComputes(W& w, R&) {
  unavailable(w, "computes_unavailable", "the machine overview is not available on this runner");
}

void Server::handleDockerStatus(W& w, R&) {
  base::json::Value v = base::json::Value::object();
  v["available"] = false;
  v["reason"] = "this runner was started without the containers panel";
  writeJSON(w, 200, v);
}

base::http::Handler Server::handleDockerRemove(std::string kind) {
  (void)kind;
  return [](W& w, R&) {
    unavailable(w, "docker_unavailable", "docker is not reachable from this runner");
  };
}

}  // namespace runner::workspace
