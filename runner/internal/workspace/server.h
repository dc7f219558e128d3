#pragma once

// The one object behind the runner's local HTTP API. Every route handler, whatever feature owns
// it, is a method of Server; the route table (routes.cpp) installs them behind the guard
// (guard.cpp). Handler bodies live in one source file per feature.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "runner/internal/workspace/agent_capability.h"
#include "runner/internal/workspace/services.h"
#include "runner/internal/workspace/workspace.h"

namespace runner::flowrun {
struct AgentCall;
struct AgentReply;
}  // namespace runner::flowrun

namespace runner::workspace {

// Paths of the agent command-line tools.
struct AgentBinaries {
  std::string Claude;
  std::string Codex;
  std::string GoogleAI;  // the Antigravity program
  std::string Gemini;
  std::string Grok;
};

// The counter of long requests in progress, one term of the busy figure.
class busyMeter {
 public:
  // Adds one and returns the function that takes it off again. Only its first call counts, also
  // across copies, so a handler may run it on every way out and hand a copy to background work.
  std::function<void()> begin();
  // The counter; a value below 0 counts as 0.
  int64_t count() const;

 private:
  std::atomic<int64_t> n_{0};
};

class Server;
using ServerOption = std::function<void(Server&)>;

// One method of a route and the handler that serves it.
struct MethodRow {
  std::string method;
  base::http::Handler handler;
};
// The methods of one path pattern; methods compare byte for byte.
using Methods = std::vector<MethodRow>;

struct Route {
  std::string pattern;
  Methods methods;
  bool open = false;  // no token check (only /healthz)
};

// A workspace folder resolved from the route's {id}.
struct WsDir {
  std::string dir;  // links resolved
  std::string id;
};

// A file path from the route's {path...}.
struct WildcardPath {
  std::string abs;  // inside the workspace, links as the client named them
  std::string rel;  // as the client wrote it
};

using FlowSend = std::function<base::Result<flowrun::AgentReply>(const base::Context&,
                                                                 const flowrun::AgentCall&)>;

class Server {
 public:
  using W = base::http::ResponseWriter;
  using R = base::http::Request;
  using HandlerMethod = void (Server::*)(W&, R&);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Runs Close when it has not run yet.
  ~Server();

  // Installs the route table on the multiplexer.
  void Register(base::http::Mux& mux);
  // The route table in installation order, handlers bound to this server.
  std::vector<Route> routeTable();
  // Releases what NewServer made. Runs once; later calls do nothing.
  void Close();
  // The busy figure.
  int64_t Busy() const { return busyCount(); }

  // ---- guard ----
  base::http::Handler wrap(Methods methods, bool open) const;
  base::http::Handler guard(Methods methods) const { return wrap(std::move(methods), false); }
  base::http::Handler open(Methods methods) const { return wrap(std::move(methods), true); }
  bool originAllowed(std::string_view origin) const;
  bool authorized(const R& r) const;

  // ---- workspace access ----
  // The workspace folder of the route's {id}; answers the client itself and gives nothing on
  // failure, in which case the handler returns at once.
  std::optional<WsDir> wsDir(W& w, R& r) const;

  // ---- health, upgrade and busy figure ----
  void handleHealthz(W& w, R& r);
  void handleUpgrade(W& w, R& r);
  int64_t busyCount() const;

  // ---- workspace server core ----
  void handleCompanionContext(W& w, R& r);
  void handleProjectID(W& w, R& r);
  void handleList(W& w, R& r);
  void handleEnsure(W& w, R& r);
  void handleOpenLocal(W& w, R& r);
  void handleBrowse(W& w, R& r);
  void handleProject(W& w, R& r);
  void handleTree(W& w, R& r);
  void handleGetFile(W& w, R& r);
  void handlePutFile(W& w, R& r);
  void handleDeleteFile(W& w, R& r);
  void handleMaterialize(W& w, R& r);
  void handleMakeDir(W& w, R& r);
  void handleDeleteDir(W& w, R& r);
  void handleRename(W& w, R& r);
  void handleExec(W& w, R& r);
  void handleGroupsGet(W& w, R& r);
  void handleGroupsSet(W& w, R& r);

  // ---- runner process and node ----
  void handleWake(W& w, R& r);

  // ---- terminal sessions and script runs ----
  void handleRunnables(W& w, R& r);
  void handleScriptRunList(W& w, R& r);
  void handleScriptRunCreate(W& w, R& r);
  void handleScriptRunGet(W& w, R& r);
  void handleScriptRunDelete(W& w, R& r);
  void handleScriptRunStream(W& w, R& r);
  void handleScriptRunCancel(W& w, R& r);
  void handleTerm(W& w, R& r);
  void handleStats(W& w, R& r);
  void handleTermList(W& w, R& r);
  void handleTermClose(W& w, R& r);
  void handleTermLog(W& w, R& r);
  void handleTermRecord(W& w, R& r);
  void handleTermRecords(W& w, R& r);
  void handleSessions(W& w, R& r);
  void handleLsp(W& w, R& r);

  // ---- agents, fleet and rooms ----
  AgentsView agentsView(R& r);
  void handleCompanionStatus(W& w, R& r);
  void handleCompanionUsage(W& w, R& r);
  void handleCompanionCapacity(W& w, R& r);
  void handleRouteDecision(W& w, R& r);
  void handleBacklogState(W& w, R& r);
  void handleBacklogAdd(W& w, R& r);
  void handleEconomy(W& w, R& r);
  void handleEconomyConfig(W& w, R& r);
  void handleBacklogPause(W& w, R& r);
  void handleBacklogResume(W& w, R& r);
  void handleBacklogRemove(W& w, R& r);
  void handleProviderLogin(W& w, R& r);
  void handleProviderLogout(W& w, R& r);
  void handleCodexLogin(W& w, R& r);
  void handleCodexLogout(W& w, R& r);
  void handleRoomMerge(W& w, R& r);
  void handleRoomWake(W& w, R& r);
  void handleRoomWorktree(W& w, R& r);
  void handleHubRooms(W& w, R& r);
  void handleHubThread(W& w, R& r);
  void handleHubSay(W& w, R& r);
  void handleHubSeats(W& w, R& r);
  void handleRoundtable(W& w, R& r);
  void handleAgentShelf(W& w, R& r);
  void handleAgentCall(W& w, R& r);
  void handleRunList(W& w, R& r);
  void handleRunCreate(W& w, R& r);
  void handleRunGet(W& w, R& r);
  void handleRunPrune(W& w, R& r);
  void handleRunStream(W& w, R& r);
  void handleRunEvents(W& w, R& r);
  void handleRunCancel(W& w, R& r);

  // ---- git and github ----
  void handleCreateLocal(W& w, R& r);
  void handleGitStatus(W& w, R& r);
  void handleGitLog(W& w, R& r);
  void handleGitDiff(W& w, R& r);
  void handleGitCommit(W& w, R& r);
  void handleGitPush(W& w, R& r);
  void handleGitPull(W& w, R& r);
  void handleGitBranches(W& w, R& r);
  void handleGitChanges(W& w, R& r);
  void handleGitShow(W& w, R& r);
  void handleGitCheckout(W& w, R& r);
  void handleGitFetch(W& w, R& r);
  void handleGitMerge(W& w, R& r);
  void handleGitConflict(W& w, R& r);
  void handleGitRemote(W& w, R& r);
  void handleGitRemoteProtocol(W& w, R& r);
  void handleGitRemoteCheck(W& w, R& r);
  void handleGitAuth(W& w, R& r);
  void handleGitPulls(W& w, R& r);
  void handleGitPullComments(W& w, R& r);
  void handleGitPullReview(W& w, R& r);
  void handleReviewCreate(W& w, R& r);
  void handleReviewList(W& w, R& r);
  void handleReviewSettings(W& w, R& r);
  void handleReviewGet(W& w, R& r);
  void handleReviewCancel(W& w, R& r);
  void handleGitBlame(W& w, R& r);
  void handleGitRebaseInteractive(W& w, R& r);
  void handleGitIdentity(W& w, R& r);
  void handleGitHubAccounts(W& w, R& r);
  void handleGitHubAccountAdd(W& w, R& r);
  void handleGitHubAccountRemove(W& w, R& r);
  void handleGitHubAccountDefault(W& w, R& r);
  void handleGitAccountBind(W& w, R& r);
  void handleGitAccountExport(W& w, R& r);
  void handleGitSSHKey(W& w, R& r);
  void handleGitResolve(W& w, R& r);
  void handleGitRestore(W& w, R& r);
  void handleGitStashList(W& w, R& r);
  void handleGitStash(W& w, R& r);
  void handleGitCherryPick(W& w, R& r);
  void handleGitRevert(W& w, R& r);
  void handleGitBranchOp(W& w, R& r);
  void handleGitTag(W& w, R& r);
  void handleSearch(W& w, R& r);
  void handleFiles(W& w, R& r);
  void handleWorktreeList(W& w, R& r);
  void handleWorktreeAdd(W& w, R& r);
  void handleWorktreeRemove(W& w, R& r);

  // ---- flows and lanes ----
  void handleGraphExecute(W& w, R& r);
  void handleGraphInvoke(W& w, R& r);
  void handleFlowValidate(W& w, R& r);
  void handleFlowList(W& w, R& r);
  void handleFlowRead(W& w, R& r);
  void handleFlowWrite(W& w, R& r);
  void handleFlowRunList(W& w, R& r);
  void handleFlowRunStart(W& w, R& r);
  void handleFlowRunGet(W& w, R& r);
  void handleFlowRunApprove(W& w, R& r);
  void handleFlowRunAnswer(W& w, R& r);
  void handleFlowRunCancel(W& w, R& r);
  void handleFlowRunStream(W& w, R& r);
  void handleLanes(W& w, R& r);
  void handlePrivacyMap(W& w, R& r);
  void handleApprovals(W& w, R& r);
  void handleApprovalAnswer(W& w, R& r);

  // ---- knowledge ----
  void handleCompanionMemoryList(W& w, R& r);
  void handleCompanionMemoryAppend(W& w, R& r);
  void handleDecisionsList(W& w, R& r);
  void handleDecisionPromote(W& w, R& r);
  void handleJournalList(W& w, R& r);
  void handleJournalAppend(W& w, R& r);
  void handleJournalStats(W& w, R& r);
  void handleRecall(W& w, R& r);
  void handleRecallStatus(W& w, R& r);
  void handleRecallReindex(W& w, R& r);
  void handleRecallTerms(W& w, R& r);
  void handleRecordingUpload(W& w, R& r);
  void handleMediaPlan(W& w, R& r);
  void handleMediaIndex(W& w, R& r);
  void handleMediaList(W& w, R& r);
  void handleAsk(W& w, R& r);
  void handleMemoryList(W& w, R& r);
  void handleMemoryRemember(W& w, R& r);
  void handleMemoryConsolidate(W& w, R& r);
  void handleJournalSessions(W& w, R& r);
  void handleJournalSaid(W& w, R& r);

  // ---- project mapping ----
  void handleImport(W& w, R& r);
  void handleMap(W& w, R& r);
  void handleMapExpand(W& w, R& r);
  void handleMapDecide(W& w, R& r);
  void handleMapGroups(W& w, R& r);
  void handleFeatures(W& w, R& r);
  void handleFeaturesIndex(W& w, R& r);
  void handleFeaturesDrift(W& w, R& r);
  void handleFeaturesDeclare(W& w, R& r);
  void handleBlocks(W& w, R& r);

  // ---- environments ----
  base::http::Handler handleDockerRemove(std::string kind);
  void handleVoiceStatus(W& w, R& r);
  void handleVoiceSpeak(W& w, R& r);
  void handleAwakeStatus(W& w, R& r);
  void handleAwakeSet(W& w, R& r);
  void handleBrainList(W& w, R& r);
  void handleBrainCreate(W& w, R& r);
  void handleBrainDelete(W& w, R& r);
  void handleBrainToken(W& w, R& r);
  void handleBrainImport(W& w, R& r);
  void handleBrainGraph(W& w, R& r);
  void handleBrainUpload(W& w, R& r);
  void handleBrainSnapshot(W& w, R& r);
  void handleBrainProxy(W& w, R& r);
  void handleBrowserSessions(W& w, R& r);
  void handleBrowserSession(W& w, R& r);
  void handleBrowserAct(W& w, R& r);
  void handleBrowserRead(W& w, R& r);
  void handleBrowserShot(W& w, R& r);
  void handleBrowserCdp(W& w, R& r);
  void handleBrowserHold(W& w, R& r);
  void handleBrowserInstall(W& w, R& r);
  void handleWorldsList(W& w, R& r);
  void handleWorldCreate(W& w, R& r);
  void handleWorldDelete(W& w, R& r);
  void handleWorldAction(W& w, R& r);
  void handleDockerStatus(W& w, R& r);
  void handleDockerContainers(W& w, R& r);
  void handleDockerLogs(W& w, R& r);
  void handleDockerAction(W& w, R& r);
  void handleDockerImages(W& w, R& r);
  void handleDockerVolumes(W& w, R& r);
  void handleDockerUsage(W& w, R& r);
  void handleComputes(W& w, R& r);

 private:
  friend struct ServerTestAccess;
  friend struct HandlerSeams;
  friend std::unique_ptr<Server> NewServer(std::shared_ptr<Manager> m, std::string token,
                                           AgentBinaries bins, std::shared_ptr<Dispatcher> disp,
                                           std::vector<ServerOption> options);
  friend ServerOption WithAllowedOrigins(std::vector<std::string> origins);
  friend ServerOption WithWorlds(std::shared_ptr<Worlds> worlds);
  friend ServerOption WithDocker(std::shared_ptr<Containers> docker);
  friend ServerOption WithBrains(std::shared_ptr<Brains> brains);
  friend ServerOption WithLedger(std::shared_ptr<Ledger> ledger);
  friend ServerOption WithMemory(std::shared_ptr<MemoryStore> memory);
  friend ServerOption WithJournal(std::shared_ptr<Journal> journal);
  friend ServerOption WithJournalPath(std::string path);
  friend ServerOption WithRoom(std::shared_ptr<room::Client> room);
  friend ServerOption WithRoomAuthor(std::string authorID);
  friend ServerOption WithLanes(std::shared_ptr<LaneView> lanes);
  friend ServerOption WithApprovals(Approvals approvals);
  friend ServerOption WithCapacity(std::shared_ptr<broker::Capacity> capacity);
  friend ServerOption WithRouter(std::shared_ptr<broker::Router> router);
  friend ServerOption WithEconomy(std::string economyPath, std::string pricesPath);
  friend ServerOption WithTerminalTranscripts(std::shared_ptr<terminal::Store> store);
  friend ServerOption WithStayAwake(std::shared_ptr<wake::Keeper> keeper);
  friend ServerOption WithBacklog(std::shared_ptr<Backlog> backlog);
  friend ServerOption WithMedia(std::shared_ptr<MediaIndexer> media, std::string dir);
  friend ServerOption WithRecall(std::shared_ptr<RecallService> recall);
  friend ServerOption WithRecallKick(std::function<void()> kick);
  friend ServerOption WithRag(std::shared_ptr<rag::Loop> loop,
                              std::shared_ptr<memory::Service> mem);
  friend ServerOption WithGitHubAccounts(std::shared_ptr<AccountStore> accounts);
  friend ServerOption WithBrowserSessions(std::shared_ptr<browserpool::Pool> pool);

  Server(std::shared_ptr<Manager> m, std::string token, AgentBinaries bins,
         std::shared_ptr<Dispatcher> disp);

  // Given to NewServer.
  std::shared_ptr<Manager> m_;
  std::string token_;
  AgentBinaries bins_;
  std::shared_ptr<Dispatcher> disp_;
  // Made by NewServer, set by options, or kept without a setter (flowSend_, upgrade_).
  std::shared_ptr<AgentManager> agents_;
  std::shared_ptr<Ledger> ledger_;
  std::shared_ptr<MemoryStore> memory_;
  std::shared_ptr<Journal> journal_;
  std::string journalPath_;
  std::shared_ptr<broker::Capacity> capacity_;
  std::shared_ptr<broker::Router> router_;
  std::shared_ptr<Backlog> backlog_;
  std::shared_ptr<wake::Keeper> awake_;
  std::string economyPath_;
  std::string pricesPath_;
  std::shared_ptr<LaneView> lanes_;
  Approvals approvals_;
  std::shared_ptr<Containers> docker_;
  std::shared_ptr<Worlds> worlds_;
  std::set<std::string, std::less<>> allowedOrigins_;
  std::shared_ptr<importer::Service> importer_;
  std::shared_ptr<scriptRuns> scripts_;
  std::shared_ptr<reviews> reviews_;
  std::shared_ptr<reviewCache> reviewCache_;
  std::shared_ptr<flowRuns> flows_;
  FlowSend flowSend_;
  std::shared_ptr<terminal::Registry> terms_;
  std::shared_ptr<terminal::Store> transcripts_;
  std::function<base::Status()> upgrade_;
  std::shared_ptr<RecallService> recall_;
  std::shared_ptr<Groups> groups_;
  std::function<void()> recallKick_;
  std::shared_ptr<MediaIndexer> media_;
  std::shared_ptr<browserpool::Pool> browsers_;
  std::shared_ptr<cdpgate::Gate> gate_;
  std::shared_ptr<rag::Loop> rag_;
  std::shared_ptr<memory::Service> mem_;
  std::string mediaDir_;
  std::shared_ptr<Brains> brains_;
  std::shared_ptr<room::Client> room_;
  std::shared_ptr<roomCursors> roomCursors_;
  std::string roomAuthorID_;
  std::shared_ptr<AccountStore> accounts_;
  busyMeter jobs_;
  // Test seams: the delivery of Wake-on-LAN packets (empty: UDP port 9) and the time limit of
  // an exec command.
  std::function<base::Status(const std::string&, std::string_view)> wolTransmit_;
  base::Duration execLimit_ = std::chrono::minutes(10);
  std::shared_ptr<indexJobs> indexJobs_;

  // Workspace groups, made at first use over the file beside the workspaces root.
  Groups& groups();
  std::once_flag groupsOnce_;
  // The folders (links resolved) of every workspace in the id's group.
  std::vector<std::string> contourRoots(const std::string& id);

  std::atomic<bool> closed_{false};
  // Background tasks the server's own handlers start; joined by Close.
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
};

// Makes the server: its own tables first, then the options in the order given. Cannot fail.
std::unique_ptr<Server> NewServer(std::shared_ptr<Manager> m, std::string token, AgentBinaries bins,
                                  std::shared_ptr<Dispatcher> disp,
                                  std::vector<ServerOption> options = {});

// The server options, one per optional service.
ServerOption WithAllowedOrigins(std::vector<std::string> origins);
ServerOption WithWorlds(std::shared_ptr<Worlds> worlds);
ServerOption WithDocker(std::shared_ptr<Containers> docker);
ServerOption WithBrains(std::shared_ptr<Brains> brains);
ServerOption WithLedger(std::shared_ptr<Ledger> ledger);
ServerOption WithMemory(std::shared_ptr<MemoryStore> memory);
ServerOption WithJournal(std::shared_ptr<Journal> journal);
ServerOption WithJournalPath(std::string path);
ServerOption WithRoom(std::shared_ptr<room::Client> room);
ServerOption WithRoomAuthor(std::string authorID);
ServerOption WithLanes(std::shared_ptr<LaneView> lanes);
ServerOption WithApprovals(Approvals approvals);
ServerOption WithCapacity(std::shared_ptr<broker::Capacity> capacity);
ServerOption WithRouter(std::shared_ptr<broker::Router> router);
ServerOption WithEconomy(std::string economyPath, std::string pricesPath);
ServerOption WithTerminalTranscripts(std::shared_ptr<terminal::Store> store);
ServerOption WithStayAwake(std::shared_ptr<wake::Keeper> keeper);
ServerOption WithBacklog(std::shared_ptr<Backlog> backlog);
ServerOption WithMedia(std::shared_ptr<MediaIndexer> media, std::string dir);
ServerOption WithRecall(std::shared_ptr<RecallService> recall);
ServerOption WithRecallKick(std::function<void()> kick);
ServerOption WithRag(std::shared_ptr<rag::Loop> loop, std::shared_ptr<memory::Service> mem);
ServerOption WithGitHubAccounts(std::shared_ptr<AccountStore> accounts);
ServerOption WithBrowserSessions(std::shared_ptr<browserpool::Pool> pool);

// The file path of the route's {path...} inside root; answers 400 and gives nothing when the
// path is refused.
std::optional<WildcardPath> wildcardPath(base::http::ResponseWriter& w, base::http::Request& r,
                                         const std::string& root);

// The product build that /healthz reports.
inline constexpr std::string_view kBuild = "0.7.84";

}  // namespace runner::workspace
