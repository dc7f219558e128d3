// The runner's whole HTTP API: one line per path pattern, with its methods and handlers, in the
// order in which the patterns are installed. Every pattern but /healthz passes the token check;
// all pass the rest of the guard. A row binds its methods to the handlers of a feature object;
// the rows of a feature this runner does not carry bind to that feature's unavailable answer.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runner/internal/httpapi/agents_shelf_http.h"
#include "runner/internal/httpapi/answer.h"
#include "runner/internal/httpapi/brains_http.h"
#include "runner/internal/httpapi/browser_http.h"
#include "runner/internal/httpapi/companion_http.h"
#include "runner/internal/httpapi/computes_http.h"
#include "runner/internal/httpapi/decisions_http.h"
#include "runner/internal/httpapi/docker_http.h"
#include "runner/internal/httpapi/exec_http.h"
#include "runner/internal/httpapi/features_http.h"
#include "runner/internal/httpapi/files_http.h"
#include "runner/internal/httpapi/flowruns_http.h"
#include "runner/internal/httpapi/flows_http.h"
#include "runner/internal/httpapi/git_extras_http.h"
#include "runner/internal/httpapi/git_http.h"
#include "runner/internal/httpapi/git_identity_http.h"
#include "runner/internal/httpapi/git_merge_http.h"
#include "runner/internal/httpapi/git_remote_http.h"
#include "runner/internal/httpapi/git_sync_http.h"
#include "runner/internal/httpapi/github_accounts_http.h"
#include "runner/internal/httpapi/github_pulls_http.h"
#include "runner/internal/httpapi/graph_http.h"
#include "runner/internal/httpapi/groups_http.h"
#include "runner/internal/httpapi/health_http.h"
#include "runner/internal/httpapi/hub_http.h"
#include "runner/internal/httpapi/import_http.h"
#include "runner/internal/httpapi/journal_http.h"
#include "runner/internal/httpapi/lanes_http.h"
#include "runner/internal/httpapi/lsp_http.h"
#include "runner/internal/httpapi/media_http.h"
#include "runner/internal/httpapi/memory_http.h"
#include "runner/internal/httpapi/rag_http.h"
#include "runner/internal/httpapi/recall_http.h"
#include "runner/internal/httpapi/recordings_http.h"
#include "runner/internal/httpapi/review_http.h"
#include "runner/internal/httpapi/rooms_http.h"
#include "runner/internal/httpapi/runs_http.h"
#include "runner/internal/httpapi/scripts_http.h"
#include "runner/internal/httpapi/search_http.h"
#include "runner/internal/httpapi/server.h"
#include "runner/internal/httpapi/sessions_http.h"
#include "runner/internal/httpapi/stats_http.h"
#include "runner/internal/httpapi/voice_http.h"
#include "runner/internal/httpapi/wake_http.h"
#include "runner/internal/httpapi/workspaces_http.h"
#include "runner/internal/httpapi/worktrees_http.h"
#include "runner/internal/httpapi/worlds_http.h"

namespace runner::httpapi {
namespace {

template <class T>
base::http::Handler bind(const std::shared_ptr<T>& obj, void (T::*fn)(W&, R&)) {
  return [obj, fn](W& w, R& r) { ((*obj).*fn)(w, r); };
}

struct Row {
  std::string method;
  template <class T>
  MethodRow operator()(const std::shared_ptr<T>& obj, void (T::*fn)(W&, R&)) const {
    return MethodRow{method, bind(obj, fn)};
  }
  MethodRow operator()(base::http::Handler h) const { return MethodRow{method, std::move(h)}; }
};

// The containers panel answers its status even without docker.
void dockerStatus(W& w, R&) {
  base::json::Value v = base::json::Value::object();
  v["available"] = false;
  v["reason"] = "this runner was started without the containers panel";
  writeJSON(w, 200, v);
}

}  // namespace

std::vector<Route> Server::routeTable() {
  const Row get{"GET"}, post{"POST"}, put{"PUT"}, del{"DELETE"};
  constexpr bool kOpen = true;
  const auto usageUnavailable = unavailable("usage_unavailable", "usage ledger is not configured");
  const auto memoryUnavailable =
      unavailable("memory_unavailable", "local memory store is not configured");
  const auto routingUnavailable =
      unavailable("routing_unavailable", "auto routing is not configured");
  const auto backlogUnavailable =
      unavailable("backlog_unavailable", "the backlog sweeper is not configured");
  const auto economyUnavailable = unavailable(
      "economy_unavailable", "the economic ledger needs a usage ledger and a config path");
  const auto economyUnconfigured =
      unavailable("economy_unavailable", "the economic ledger is not configured");
  const auto brainsUnavailable =
      unavailable("brains_unavailable", "this runner was not started as a brain host");
  const auto browsersUnavailable =
      unavailable("browsers_unavailable", "browser sessions are not enabled on this runner");
  const auto worldsUnavailable =
      unavailable("worlds_unavailable", "this runner was started without task worlds");
  const auto dockerUnavailable =
      unavailable("docker_unavailable", "docker is not reachable from this runner");
  const bool backlogOn = companion_->hasBacklog();
  const bool economyOn = companion_->hasLedger() && companion_->hasEconomyPaths();
  const bool dockerOn = docker_ != nullptr;
  const bool brainsOn = brainsHttp_ != nullptr;
  const auto& bh = brainsHttp_;
  const bool browsersOn = browserHttp_ != nullptr;
  const auto& br = browserHttp_;
  const bool worldsOn = worldsHttp_ != nullptr;
  const auto& wh = worldsHttp_;

  // clang-format off
  return {
    {"/healthz", {get(health_, &HealthHttp::handleHealthz)}, kOpen},
    {"/runner/upgrade", {post(health_, &HealthHttp::handleUpgrade)}},
    {"/voice/status", {get(voice_, &VoiceHttp::handleVoiceStatus)}},
    {"/voice/speak", {post(voice_, &VoiceHttp::handleVoiceSpeak)}},
    {"/companion/status", {get(companion_, &CompanionHttp::handleCompanionStatus)}},
    {"/companion/usage", {companion_->hasLedger() ? get(companion_, &CompanionHttp::handleCompanionUsage) : get(usageUnavailable)}},
    {"/companion/memory", {companion_->hasMemory() ? get(companion_, &CompanionHttp::handleMemoryList) : get(memoryUnavailable), companion_->hasMemory() ? post(companion_, &CompanionHttp::handleMemoryAppend) : post(memoryUnavailable)}},
    {"/companion/awake", {get(wake_, &WakeHttp::handleAwakeStatus), put(wake_, &WakeHttp::handleAwakeSet)}},
    {"/companion/context", {get(health_, &HealthHttp::handleCompanionContext)}},
    {"/companion/capacity", {get(companion_, &CompanionHttp::handleCompanionCapacity)}},
    {"/companion/route-decisions/{id}", {companion_->hasRouter() ? get(companion_, &CompanionHttp::handleRouteDecision) : get(routingUnavailable)}},
    {"/companion/backlog", backlogOn ? Methods{get(companion_, &CompanionHttp::handleBacklogState), post(companion_, &CompanionHttp::handleBacklogAdd)} : Methods{get(backlogUnavailable), post(backlogUnavailable)}},
    {"/companion/economy", {economyOn ? get(companion_, &CompanionHttp::handleEconomy) : get(economyUnavailable), companion_->hasEconomyPaths() ? put(companion_, &CompanionHttp::handleEconomyConfig) : put(economyUnconfigured)}},
    {"/companion/backlog/pause", {backlogOn ? post(companion_, &CompanionHttp::handleBacklogPause) : post(backlogUnavailable)}},
    {"/companion/backlog/resume", {backlogOn ? post(companion_, &CompanionHttp::handleBacklogResume) : post(backlogUnavailable)}},
    {"/companion/backlog/{id}", {backlogOn ? del(companion_, &CompanionHttp::handleBacklogRemove) : del(backlogUnavailable)}},
    {"/companion/providers/{provider}/login", {post(companion_, &CompanionHttp::handleProviderLogin)}},
    {"/companion/providers/{provider}/logout", {post(companion_, &CompanionHttp::handleProviderLogout)}},
    {"/companion/codex/login", {post(companion_, &CompanionHttp::handleCodexLogin)}},
    {"/companion/codex/logout", {post(companion_, &CompanionHttp::handleCodexLogout)}},
    {"/workspaces/{id}/decisions", {get(decisions_, &DecisionsHttp::handleDecisionsList)}},
    {"/workspaces/{id}/decisions/{did}/promote", {post(decisions_, &DecisionsHttp::handleDecisionPromote)}},
    {"/journal/events", {get(journalHttp_, &JournalHttp::handleJournalList), post(journalHttp_, &JournalHttp::handleJournalAppend)}},
    {"/brains", {brainsOn ? get(bh, &BrainsHttp::handleBrainList) : get(brainsUnavailable), brainsOn ? post(bh, &BrainsHttp::handleBrainCreate) : post(brainsUnavailable)}},
    {"/brains/{id}", {brainsOn ? del(bh, &BrainsHttp::handleBrainDelete) : del(brainsUnavailable)}},
    {"/brains/{id}/token", {brainsOn ? post(bh, &BrainsHttp::handleBrainToken) : post(brainsUnavailable)}},
    {"/brains/{id}/import", {brainsOn ? post(bh, &BrainsHttp::handleBrainImport) : post(brainsUnavailable)}},
    {"/brains/{id}/graph", {brainsOn ? post(bh, &BrainsHttp::handleBrainGraph) : post(brainsUnavailable)}},
    {"/brains/{id}/upload", {brainsOn ? post(bh, &BrainsHttp::handleBrainUpload) : post(brainsUnavailable)}},
    {"/brains/{id}/snapshot", {brainsOn ? post(bh, &BrainsHttp::handleBrainSnapshot) : post(brainsUnavailable)}},
    {"/brains/{id}/mcp", brainsOn ? Methods{post(bh, &BrainsHttp::handleBrainProxy), get(bh, &BrainsHttp::handleBrainProxy), del(bh, &BrainsHttp::handleBrainProxy)} : Methods{post(brainsUnavailable), get(brainsUnavailable), del(brainsUnavailable)}},
    {"/browser/sessions", {browsersOn ? get(br, &BrowserHttp::handleBrowserSessions) : get(browsersUnavailable), browsersOn ? post(br, &BrowserHttp::handleBrowserSessions) : post(browsersUnavailable)}},
    {"/browser/sessions/{id}", {browsersOn ? del(br, &BrowserHttp::handleBrowserSession) : del(browsersUnavailable)}},
    {"/browser/sessions/{id}/act", {browsersOn ? post(br, &BrowserHttp::handleBrowserAct) : post(browsersUnavailable)}},
    {"/browser/sessions/{id}/read", {browsersOn ? get(br, &BrowserHttp::handleBrowserRead) : get(browsersUnavailable)}},
    {"/browser/sessions/{id}/shot", {browsersOn ? get(br, &BrowserHttp::handleBrowserShot) : get(browsersUnavailable)}},
    {"/browser/sessions/{id}/cdp", {browsersOn ? get(br, &BrowserHttp::handleBrowserCdp) : get(browsersUnavailable)}},
    {"/browser/sessions/{id}/hold", {browsersOn ? post(br, &BrowserHttp::handleBrowserHold) : post(browsersUnavailable)}},
    {"/browser/install", {browsersOn ? post(br, &BrowserHttp::handleBrowserInstall) : post(browsersUnavailable)}},
    {"/worlds", {worldsOn ? get(wh, &WorldsHttp::handleWorldsList) : get(worldsUnavailable), worldsOn ? post(wh, &WorldsHttp::handleWorldCreate) : post(worldsUnavailable)}},
    {"/worlds/{id}", {worldsOn ? del(wh, &WorldsHttp::handleWorldDelete) : del(worldsUnavailable)}},
    {"/worlds/{id}/{action}", {worldsOn ? post(wh, &WorldsHttp::handleWorldAction) : post(worldsUnavailable)}},
    {"/docker/status", {dockerOn ? get(dockerHttp_, &DockerHttp::handleDockerStatus) : get(dockerStatus)}},
    {"/docker/containers", {dockerOn ? get(dockerHttp_, &DockerHttp::handleDockerContainers) : get(dockerUnavailable)}},
    {"/docker/containers/{id}/logs", {dockerOn ? get(dockerHttp_, &DockerHttp::handleDockerLogs) : get(dockerUnavailable)}},
    {"/docker/containers/{id}/{action}", {dockerOn ? post(dockerHttp_, &DockerHttp::handleDockerAction) : post(dockerUnavailable)}},
    {"/docker/images", {dockerOn ? get(dockerHttp_, &DockerHttp::handleDockerImages) : get(dockerUnavailable)}},
    {"/docker/images/{id}/rm", {dockerOn ? post(dockerHttp_, &DockerHttp::handleDockerRemoveImage) : post(dockerUnavailable)}},
    {"/docker/volumes", {dockerOn ? get(dockerHttp_, &DockerHttp::handleDockerVolumes) : get(dockerUnavailable)}},
    {"/docker/volumes/{name}/rm", {dockerOn ? post(dockerHttp_, &DockerHttp::handleDockerRemoveVolume) : post(dockerUnavailable)}},
    {"/docker/usage", {dockerOn ? get(dockerHttp_, &DockerHttp::handleDockerUsage) : get(dockerUnavailable)}},
    {"/journal/stats", {get(journalHttp_, &JournalHttp::handleJournalStats)}},
    {"/rooms/{topic}/merge", {post(rooms_, &RoomsHttp::handleRoomMerge)}},
    {"/rooms/{topic}/wake", {post(rooms_, &RoomsHttp::handleRoomWake)}},
    {"/rooms/{topic}/worktree", {post(rooms_, &RoomsHttp::handleRoomWorktree), del(rooms_, &RoomsHttp::handleRoomWorktree)}},
    {"/wake", {post(wake_, &WakeHttp::handleWake)}},
    {"/recall", {post(recallHttp_, &RecallHttp::handleRecall)}},
    {"/recall/status", {get(recallHttp_, &RecallHttp::handleRecallStatus)}},
    {"/recall/reindex", {post(recallHttp_, &RecallHttp::handleRecallReindex)}},
    {"/recall/terms", {get(recallHttp_, &RecallHttp::handleRecallTerms)}},
    {"/project/id", {get(workspaces_, &WorkspacesHttp::handleProjectID)}},
    {"/recordings/upload", {post(recordings_, &RecordingsHttp::handleRecordingUpload)}},
    {"/media/plan", {get(mediaHttp_, &MediaHttp::handleMediaPlan)}},
    {"/media/index", {post(mediaHttp_, &MediaHttp::handleMediaIndex)}},
    {"/media", {get(mediaHttp_, &MediaHttp::handleMediaList)}},
    {"/ask", {post(ragHttp_, &RagHttp::handleAsk)}},
    {"/memory", {get(memoryHttp_, &MemoryHttp::handleMemory)}},
    {"/memory/remember", {post(memoryHttp_, &MemoryHttp::handleRemember)}},
    {"/memory/consolidate", {post(memoryHttp_, &MemoryHttp::handleConsolidate)}},
    {"/journal/sessions", {get(journalHttp_, &JournalHttp::handleJournalSessions)}},
    {"/journal/sessions/said", {get(journalHttp_, &JournalHttp::handleJournalSaid)}},
    {"/workspaces", {get(workspaces_, &WorkspacesHttp::handleList), post(workspaces_, &WorkspacesHttp::handleEnsure)}},
    {"/workspaces/open-local", {post(workspaces_, &WorkspacesHttp::handleOpenLocal)}},
    {"/workspaces/create-local", {post(workspaces_, &WorkspacesHttp::handleCreateLocal)}},
    {"/fs/browse", {get(workspaces_, &WorkspacesHttp::handleBrowse)}},
    {"/workspaces/{id}/project", {get(workspaces_, &WorkspacesHttp::handleProject)}},
    {"/workspaces/{id}/tree", {get(files_, &FilesHttp::handleTree)}},
    {"/workspaces/{id}/files/{path...}", {get(files_, &FilesHttp::handleGetFile), put(files_, &FilesHttp::handlePutFile), del(files_, &FilesHttp::handleDeleteFile)}},
    {"/workspaces/{id}/materialize", {post(files_, &FilesHttp::handleMaterialize)}},
    {"/workspaces/{id}/dirs", {post(files_, &FilesHttp::handleMakeDir)}},
    {"/workspaces/{id}/dirs/{path...}", {del(files_, &FilesHttp::handleDeleteDir)}},
    {"/workspaces/{id}/rename", {post(files_, &FilesHttp::handleRename)}},
    {"/workspaces/{id}/git/status", {get(git_, &GitHttp::handleStatus)}},
    {"/workspaces/{id}/git/log", {get(git_, &GitHttp::handleLog)}},
    {"/workspaces/{id}/git/diff", {get(git_, &GitHttp::handleDiff)}},
    {"/workspaces/{id}/git/commit", {post(git_, &GitHttp::handleCommit)}},
    {"/workspaces/{id}/git/push", {post(gitSync_, &GitSyncHttp::handleGitPush)}},
    {"/workspaces/{id}/git/pull", {post(gitSync_, &GitSyncHttp::handleGitPull)}},
    {"/workspaces/{id}/git/branches", {get(git_, &GitHttp::handleBranches)}},
    {"/workspaces/{id}/git/changes", {get(git_, &GitHttp::handleChanges)}},
    {"/workspaces/{id}/git/show", {get(git_, &GitHttp::handleShow)}},
    {"/workspaces/{id}/git/checkout", {post(gitSync_, &GitSyncHttp::handleGitCheckout)}},
    {"/workspaces/{id}/git/fetch", {post(gitSync_, &GitSyncHttp::handleGitFetch)}},
    {"/workspaces/{id}/git/merge", {post(gitMerge_, &GitMergeHttp::handleGitMerge)}},
    {"/workspaces/{id}/git/conflict", {get(gitMerge_, &GitMergeHttp::handleGitConflict)}},
    {"/workspaces/{id}/git/remote", {get(gitRemote_, &GitRemoteHttp::handleGitRemote), post(gitRemote_, &GitRemoteHttp::handleGitRemoteProtocol)}},
    {"/workspaces/{id}/git/remote/check", {post(gitRemote_, &GitRemoteHttp::handleGitRemoteCheck)}},
    {"/workspaces/{id}/git/auth", {post(gitRemote_, &GitRemoteHttp::handleGitAuth)}},
    {"/workspaces/{id}/git/pulls", {get(githubPulls_, &GitHubPullsHttp::handleGitPulls), post(githubPulls_, &GitHubPullsHttp::handleGitPulls)}},
    {"/workspaces/{id}/git/pulls/{number}/comments", {get(githubPulls_, &GitHubPullsHttp::handleGitPullComments), post(githubPulls_, &GitHubPullsHttp::handleGitPullComments)}},
    {"/workspaces/{id}/git/pulls/{number}/review", {post(githubPulls_, &GitHubPullsHttp::handleGitPullReview)}},
    {"/workspaces/{id}/git/review", {post(review_, &ReviewHttp::handleReviewCreate), get(review_, &ReviewHttp::handleReviewList)}},
    {"/workspaces/{id}/git/review/settings", {get(review_, &ReviewHttp::handleReviewSettings), put(review_, &ReviewHttp::handleReviewSettings)}},
    {"/workspaces/{id}/git/review/{rid}", {get(review_, &ReviewHttp::handleReviewGet)}},
    {"/workspaces/{id}/git/review/{rid}/cancel", {post(review_, &ReviewHttp::handleReviewCancel)}},
    {"/workspaces/{id}/git/blame", {get(git_, &GitHttp::handleBlame)}},
    {"/workspaces/{id}/git/rebase", {post(gitMerge_, &GitMergeHttp::handleGitRebaseInteractive)}},
    {"/workspaces/{id}/git/identity", {get(gitIdentity_, &GitIdentityHttp::handleGitIdentity)}},
    {"/github/accounts", {get(githubAccounts_, &GitHubAccountsHttp::handleGitHubAccounts), post(githubAccounts_, &GitHubAccountsHttp::handleGitHubAccountAdd)}},
    {"/github/accounts/{id}", {del(githubAccounts_, &GitHubAccountsHttp::handleGitHubAccountRemove)}},
    {"/github/accounts/{id}/default", {post(githubAccounts_, &GitHubAccountsHttp::handleGitHubAccountDefault)}},
    {"/workspaces/{id}/git/account", {post(githubAccounts_, &GitHubAccountsHttp::handleGitAccountBind)}},
    {"/workspaces/{id}/git/account/export", {post(githubAccounts_, &GitHubAccountsHttp::handleGitAccountExport)}},
    {"/workspaces/{id}/git/ssh-key", {post(gitRemote_, &GitRemoteHttp::handleGitSSHKey)}},
    {"/workspaces/{id}/git/resolve", {post(gitMerge_, &GitMergeHttp::handleGitResolve)}},
    {"/workspaces/{id}/git/restore", {post(gitExtras_, &GitExtrasHttp::handleGitRestore)}},
    {"/workspaces/{id}/git/stash", {get(gitExtras_, &GitExtrasHttp::handleGitStashList), post(gitExtras_, &GitExtrasHttp::handleGitStash)}},
    {"/workspaces/{id}/git/cherry-pick", {post(gitExtras_, &GitExtrasHttp::handleGitCherryPick)}},
    {"/workspaces/{id}/git/revert", {post(gitExtras_, &GitExtrasHttp::handleGitRevert)}},
    {"/workspaces/{id}/git/branch", {post(gitExtras_, &GitExtrasHttp::handleGitBranchOp)}},
    {"/workspaces/{id}/git/tag", {post(gitExtras_, &GitExtrasHttp::handleGitTag), del(gitExtras_, &GitExtrasHttp::handleGitTag)}},
    {"/workspaces/{id}/search", {get(search_, &SearchHttp::handleSearch)}},
    {"/workspaces/{id}/files", {get(search_, &SearchHttp::handleFiles)}},
    {"/workspaces/{id}/worktrees", {get(worktrees_, &WorktreesHttp::handleWorktreeList), post(worktrees_, &WorktreesHttp::handleWorktreeAdd), del(worktrees_, &WorktreesHttp::handleWorktreeRemove)}},
    {"/workspaces/{id}/hub/rooms", {get(hub_, &HubHttp::handleHubRooms)}},
    {"/workspaces/{id}/hub/rooms/{room}", {get(hub_, &HubHttp::handleHubThread), post(hub_, &HubHttp::handleHubSay)}},
    {"/workspaces/{id}/hub/seats", {get(hub_, &HubHttp::handleHubSeats)}},
    {"/workspaces/{id}/hub/roundtable", {post(hub_, &HubHttp::handleRoundtable)}},
    {"/workspaces/{id}/exec", {post(exec_, &ExecHttp::handleExec)}},
    {"/workspaces/{id}/runnables", {get(scriptsHttp_, &ScriptsHttp::handleRunnables)}},
    {"/workspaces/{id}/script-runs", {get(scriptsHttp_, &ScriptsHttp::handleScriptRunList), post(scriptsHttp_, &ScriptsHttp::handleScriptRunCreate)}},
    {"/workspaces/{id}/script-runs/{run}", {get(scriptsHttp_, &ScriptsHttp::handleScriptRunGet), del(scriptsHttp_, &ScriptsHttp::handleScriptRunDelete)}},
    {"/workspaces/{id}/script-runs/{run}/stream", {get(scriptsHttp_, &ScriptsHttp::handleScriptRunStream)}},
    {"/workspaces/{id}/script-runs/{run}/cancel", {post(scriptsHttp_, &ScriptsHttp::handleScriptRunCancel)}},
    {"/workspaces/{id}/term", {get(term_, &TermHttp::handleTerm)}},
    {"/stats", {get(stats_, &StatsHttp::handleStats)}},
    {"/computes", {get(computes_, &ComputesHttp::handleComputes)}},
    {"/groups", {get(groupsHttp_, &GroupsHttp::handleGroupsGet), post(groupsHttp_, &GroupsHttp::handleGroupsSet)}},
    {"/workspaces/{id}/terms", {get(term_, &TermHttp::handleTermList)}},
    {"/workspaces/{id}/terms/{sid}", {del(term_, &TermHttp::handleTermClose)}},
    {"/workspaces/{id}/terms/{sid}/log", {get(term_, &TermHttp::handleTermLog)}},
    {"/workspaces/{id}/terms/{sid}/record", {get(term_, &TermHttp::handleTermRecord)}},
    {"/workspaces/{id}/term-records", {get(term_, &TermHttp::handleTermRecords)}},
    {"/workspaces/{id}/sessions", {get(sessions_, &SessionsHttp::handleSessions)}},
    {"/workspaces/{id}/lsp", {get(lsp_, &LspHttp::handleLsp)}},
    {"/workspaces/{id}/import", {post(import_, &ImportHttp::handleImport)}},
    {"/workspaces/{id}/map", {get(import_, &ImportHttp::handleMap)}},
    {"/workspaces/{id}/map/expand", {post(import_, &ImportHttp::handleMapExpand)}},
    {"/workspaces/{id}/map/decide", {post(import_, &ImportHttp::handleMapDecide)}},
    {"/workspaces/{id}/map/groups",
     {get(import_, &ImportHttp::handleMapGroups), post(import_, &ImportHttp::handleMapGroups)}},
    {"/workspaces/{id}/features", {get(features_, &FeaturesHttp::handleFeatures), post(features_, &FeaturesHttp::handleFeatures)}},
    {"/workspaces/{id}/features/index", {get(features_, &FeaturesHttp::handleFeaturesIndex), post(features_, &FeaturesHttp::handleFeaturesIndex)}},
    {"/workspaces/{id}/features/drift", {get(features_, &FeaturesHttp::handleFeaturesDrift)}},
    {"/workspaces/{id}/features/declare", {post(features_, &FeaturesHttp::handleFeaturesDeclare), del(features_, &FeaturesHttp::handleFeaturesDeclare)}},
    {"/workspaces/{id}/blocks", {get(import_, &ImportHttp::handleBlocks)}},
    {"/graph/execute", {post(graph_, &GraphHttp::handleGraphExecute)}},
    {"/graph/invoke", {post(graph_, &GraphHttp::handleGraphInvoke)}},
    {"/flows/validate", {post(flowsHttp_, &FlowsHttp::handleFlowValidate)}},
    {"/flows", {get(flowsHttp_, &FlowsHttp::handleFlowList)}},
    {"/flows/file", {get(flowsHttp_, &FlowsHttp::handleFlowRead), put(flowsHttp_, &FlowsHttp::handleFlowWrite)}},
    {"/flows/runs", {get(flowRunsHttp_, &FlowRunsHttp::handleFlowRunList), post(flowRunsHttp_, &FlowRunsHttp::handleFlowRunStart)}},
    {"/flows/runs/{id}", {get(flowRunsHttp_, &FlowRunsHttp::handleFlowRunGet)}},
    {"/flows/runs/{id}/approve", {post(flowRunsHttp_, &FlowRunsHttp::handleFlowRunApprove)}},
    {"/flows/runs/{id}/answer", {post(flowRunsHttp_, &FlowRunsHttp::handleFlowRunAnswer)}},
    {"/flows/runs/{id}/cancel", {post(flowRunsHttp_, &FlowRunsHttp::handleFlowRunCancel)}},
    {"/flows/runs/{id}/stream", {get(flowRunsHttp_, &FlowRunsHttp::handleFlowRunStream)}},
    {"/agents", {get(agentsShelf_, &AgentsShelfHttp::handleAgentShelf)}},
    {"/agents/{name}/run", {post(agentsShelf_, &AgentsShelfHttp::handleAgentCall)}},
    {"/lanes", {get(lanesHttp_, &LanesHttp::handleLanes)}},
    {"/lanes/privacy", {post(lanesHttp_, &LanesHttp::handlePrivacyMap)}},
    {"/approvals", {get(lanesHttp_, &LanesHttp::handleApprovals)}},
    {"/approvals/answer", {post(lanesHttp_, &LanesHttp::handleApprovalAnswer)}},
    {"/runs", {get(runs_, &RunsHttp::handleRunList), post(runs_, &RunsHttp::handleRunCreate)}},
    {"/runs/{id}", {get(runs_, &RunsHttp::handleRunGet), del(runs_, &RunsHttp::handleRunPrune)}},
    {"/runs/{id}/stream", {get(runs_, &RunsHttp::handleRunStream)}},
    {"/runs/{id}/events", {get(runs_, &RunsHttp::handleRunEvents)}},
    {"/runs/{id}/cancel", {post(runs_, &RunsHttp::handleRunCancel)}},
  };
  // clang-format on
}

void Server::Register(base::http::Mux& mux) {
  for (auto& route : routeTable()) {
    auto h = route.open ? open(std::move(route.methods)) : guard(std::move(route.methods));
    mux.handle(route.pattern, std::move(h));
  }
}

}  // namespace runner::httpapi
