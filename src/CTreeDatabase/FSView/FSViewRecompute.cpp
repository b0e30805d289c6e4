// FSView: object-GUID recomputation. Node ids are handed out afresh, one per
// object GUID of the items' paths under the new path rules, and the node,
// directory, version and tag tables are rebuilt to match.
//
// Safe against a stop: the four new tables are written beside the live ones
// ("<name>_new"), which nothing touches until every new table is synced.
// Then a roll-forward marker naming the settings is written durably, the
// tables are put in place and the settings stored; a writing open that finds
// the marker finishes that work, a reading open refuses the view meanwhile.
// The ".dirty" marker is set before the roll-forward marker, so that open
// also rebuilds the accelerators.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "CTreeDatabase/BulkCopy.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "Utils/DirectoryHash.h"
#include "platform/base/ErrorCodes.h"
#include "platform/file/CKoPath.h"
#include "platform/file/DurableFile.h"
#include "platform/idxsrvutil/IndexDirManager.h"
#include "platform/idxutil/DbPropsFile.h"
#include "platform/idxutil/GuidGenerator.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/idxutil/PathUtil.h"
#include "platform/recstore/LmdbEnv.h"
#include "tables/TagTable.h"

namespace I2 {

using namespace ErrorCode;

namespace {

constexpr char kRecomputeMarker[] = ".recompute";
constexpr char kNewSuffix[] = "_new";
// The tables a recomputation replaces, in the order they are put in place.
const char *const kReplaced[] = {"NodeTable", "DirectoryTable", "VersionTable",
                                 "TagTable"};
constexpr size_t kGuidBytes = 16;

std::string Join(const std::string &directory, const std::string &name) {
  return std::string(CKoPath::Append(directory, name));
}

bool FileExists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void RemoveNewTables(const std::string &view) {
  // A file left only costs space and is removed by the next run.
  for (const char *name : kReplaced)
    (void)CTreeTableBase::RemoveTable(
        Join(view, std::string(name) + kNewSuffix));
}

// The roll-forward marker: "delimiter <code>" and "case <0|1>" lines.
std::string MarkerText(char delimiter, bool caseSensitive) {
  return "delimiter " + std::to_string(static_cast<unsigned char>(delimiter)) +
         "\ncase " + (caseSensitive ? "1" : "0") + "\n";
}

CKoError ReadMarker(const std::string &file, char &delimiter,
                    bool &caseSensitive) {
  std::ifstream in(file);
  std::string key;
  unsigned delimiterCode = 256, caseFlag = 2;
  while (in >> key) {
    if (key == "delimiter")
      in >> delimiterCode;
    else if (key == "case")
      in >> caseFlag;
  }
  if (delimiterCode > 255 || caseFlag > 1) {
    return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                   "recomputation marker [%s] is damaged",
                                   file.c_str());
  }
  delimiter = static_cast<char>(delimiterCode);
  caseSensitive = caseFlag == 1;
  return CKoError::Success();
}

} // namespace

// The roll-forward of a recomputation whose new tables are all written:
// every new table still beside its live one goes in place (one whose data
// file has moved counts as done), the settings are stored, the saved
// directory trees of the old node ids removed, then the marker. Each step
// may be cut short and run again. The tables must be closed.
CKoError FSView::FinishRecompute(const std::string &path) {
  const std::string marker = Join(path, kRecomputeMarker);
  char delimiter = '/';
  bool caseSensitive = true;
  CKoError err = ReadMarker(marker, delimiter, caseSensitive);
  if (err.IsError())
    return err.Push(FX_LOC);
  for (const char *name : kReplaced) {
    const std::string table = Join(path, name);
    const std::string fresh = table + kNewSuffix;
    if (FileExists(fresh + ".dat")) {
      err = CTreeTableBase::ReplaceTable(table, fresh);
    } else if (FileExists(fresh + ".idx")) {
      // A replace cut after its data file moved: only the new table's
      // descriptor copy is left over.
      err = CTreeTableBase::RemoveTable(fresh);
    }
    if (err.IsError())
      return err.Push(FX_LOC);
  }
  Indexing::DbViewProps props;
  err = Utils::ReadDbViewPropsFromDisk(path, props);
  if (err.IsError())
    return err.Push(FX_LOC);
  props.set_case_sensitive(caseSensitive);
  props.set_path_delimiter(static_cast<unsigned char>(delimiter));
  err = Utils::DumpDbViewPropsToDisk(path, props);
  if (err.IsError())
    return err.Push(FX_LOC);
  err = Utils::RemoveFileDurably(
      Join(Join(path, RUNTIME_DIR), DIR_TREE_CACHE_FNAME));
  if (err.IsError())
    return err.Push(FX_LOC);
  return Utils::RemoveFileDurably(marker).Push(FX_LOC);
}

CKoError FSView::CheckPendingRecompute(bool writing) {
  if (!FileExists(Join(m_path, kRecomputeMarker)))
    return CKoError::Success();
  if (!writing) {
    return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                   "FSView at [%s] has an object GUID "
                                   "recomputation to finish: open it for "
                                   "writing first",
                                   m_path.c_str());
  }
  LogAt(-1, __PRETTY_FUNCTION__,
        "Finishing the object GUID recomputation of [%s]", m_path.c_str());
  return FinishRecompute(m_path).Push(FX_LOC);
}

CKoError FSView::ReComputeObjectGuids(char delimiter, bool caseSensitive) try {
  CKoError err = RequireCache(FX_LOC);
  if (err.IsError())
    return err;
  err = RequireCommonView(FX_LOC);
  if (err.IsError())
    return err;
  const std::string &view = m_path;
  RemoveNewTables(view);
  err = BuildRecomputedTables(delimiter, caseSensitive);
  if (err.IsError()) {
    RemoveNewTables(view);
    return err.Push(FX_LOC);
  }
  return SwapRecomputedTables(delimiter, caseSensitive).Push(FX_LOC);
} catch (const std::runtime_error &e) {
  RemoveNewTables(m_path);
  return LockRefused(FX_LOC, e);
}

CKoError FSView::BuildRecomputedTables(char delimiter, bool caseSensitive) {
  const std::string &view = m_path;
  const std::string nodeFile =
      Join(view, std::string("NodeTable") + kNewSuffix);
  const std::string dirFile =
      Join(view, std::string("DirectoryTable") + kNewSuffix);
  const std::string versionFile =
      Join(view, std::string("VersionTable") + kNewSuffix);
  const std::string tagFile = Join(view, std::string("TagTable") + kNewSuffix);
  NodeTable nodes;
  nodes.SetIsCaseSensitive(caseSensitive);
  int rc = nodes.Create(nodeFile, TTableAccessWrite);
  if (rc != 0)
    return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                   "Failed to create [%s] ,ret [%d]",
                                   nodeFile.c_str(), rc);
  DirectoryTable dirs;
  dirs.SetIsCaseSensitive(caseSensitive);
  rc = dirs.Create(dirFile, TTableAccessWrite);
  if (rc != 0)
    return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                   "Failed to create [%s] ,ret [%d]",
                                   dirFile.c_str(), rc);
  VersionTable versions;
  versions.SetIsCaseSensitive(GetIsCaseSensitive());
  BulkCopy versionCopy(versions);
  CKoError err =
      versionCopy.Start(versionFile, "Version table", &m_versionTable);
  if (err.IsError())
    return err.Push(FX_LOC);

  NODETYPE counter = 0;
  // The node of a path's GUID in the new table, added when absent.
  auto nodeOf = [&](const std::string &path, NODETYPE &node) -> CKoError {
    std::string text;
    GetObjectGuid(path, !caseSensitive, delimiter, text);
    char guid[kGuidBytes] = {};
    (void)Utils::md5_str_to_bytes(text, guid);
    NodeTableCursor found =
        nodes.SearchByObjectGuid(guid, kGuidBytes, TTableEqual);
    if (found.IsOK()) {
      node = found.GetNodeId();
      return CKoError::Success();
    }
    ++counter;
    nodes.GetWriter()->SetValues(0, counter, guid);
    if (nodes.AddRecord() != 0) {
      return FXErrorUtil::ErrorErrNo(
          FX_LOC, kGeneralFailure,
          "Failed to add to node table object guid [%s] Node Id [%d] path [%s]",
          text.c_str(), static_cast<int>(counter), path.c_str());
    }
    node = counter;
    return CKoError::Success();
  };
  // New folder nodes that have their directory record, and the folders
  // items lie in, by new node.
  std::unordered_set<NODETYPE> withEntry;
  std::map<NODETYPE, std::string> parentFolders;
  auto addDirectory = [&](NODETYPE node, NODETYPE parent,
                          const std::string &path) {
    const uint32_t hash = Utils::GetHashForDirectory(path, caseSensitive);
    if (dirs.GetWriter()
            ->SetValues(node, parent, hash, path.c_str(), path.size())
            .IsError())
      return -1;
    const int added = dirs.AddRecord();
    if (added == 0 || added == TTableDuplicateKey)
      withEntry.insert(node);
    return added == TTableDuplicateKey ? 0 : added;
  };
  // Per old node, the new node of its newest version: where its tags go.
  struct Newest {
    uint64_t orderBy;
    uint64_t versionId;
    NODETYPE node;
  };
  std::unordered_map<NODETYPE, Newest> newest;

  VersionTableCursor v = m_versionTable.Scan(TCursorForward);
  for (; v.IsOK(); v++) {
    if (QuitRequested())
      return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "quit recieved");
    const uint64_t versionId = v.GetVersionId();
    const uint32_t nameId = v.GetNameId();
    const NODETYPE oldNode = v.GetNodeId();
    const NODETYPE oldParent = v.GetParentId();
    const bool folder = IsFolder(v);
    std::string path;
    if (nameId == 0) {
      if (!GetPathForDir(oldNode, path)) {
        return FXErrorUtil::ErrorErrNo(
            FX_LOC, kGeneralFailure,
            "Failed to find Path for directory node [%lu]",
            static_cast<unsigned long>(oldNode));
      }
    } else if (!(folder && GetPathForDir(oldNode, path))) {
      std::string baseName;
      err = GetPathAndBaseName(oldParent, nameId, delimiter, path, baseName);
      if (err.IsError())
        return err.Push(FX_LOC);
      path = Utils::FixPath(path, delimiter);
    }
    NODETYPE node = 0, parent = 0;
    err = nodeOf(path, node);
    if (err.IsError())
      return err.Push(FX_LOC);
    if (oldParent != 0) {
      // An item right under the root lies in "/", not in the empty path.
      std::string parentPath, baseName;
      Utils::SplitParentFolder(path, delimiter, parentPath, baseName);
      err = nodeOf(parentPath, parent);
      if (err.IsError())
        return err.Push(FX_LOC);
      if (!parentPath.empty())
        parentFolders.try_emplace(parent, parentPath);
    }
    if (folder) {
      rc = addDirectory(node, parent, path);
      if (rc != 0) {
        return FXErrorUtil::ErrorErrNo(
            FX_LOC, kGeneralFailure,
            "Failed to add to directory table Node Id [%d] path [%s]",
            static_cast<int>(node), path.c_str());
      }
    }
    const uint64_t orderBy = v.GetOrderBy();
    auto [at, inserted] =
        newest.try_emplace(oldNode, Newest{orderBy, versionId, node});
    if (!inserted &&
        std::make_pair(orderBy, versionId) >
            std::make_pair(at->second.orderBy, at->second.versionId)) {
      at->second = Newest{orderBy, versionId, node};
    }
    // The copy takes the scan's record with the new ids; the live record
    // stays as it was until the swap.
    v.SetNodeId(node);
    v.SetParentId(parent);
    if (versionCopy.Add() != 0) {
      return FXErrorUtil::ErrorErrNo(
          FX_LOC, kGeneralFailure,
          "Failed to update version record version Id [%llu] with new node id "
          "[%u] and parent node id "
          "[%u]",
          static_cast<unsigned long long>(versionId), node, parent);
    }
  }
  if (v.GetErrorCode() != TTableNoRecord) {
    return FXErrorUtil::ErrorErrNo(
        FX_LOC, kGeneralFailure,
        "Failed to scan version table, error [%d] ctree error [%d]",
        static_cast<int>(v.GetErrorCode()), v.GetCTreeErrorCode());
  }
  err = versionCopy.Finish(versionFile);
  if (err.IsError())
    return err.Push(FX_LOC);

  // A folder that holds items but has no version of its own (a compaction
  // dropped its versions and the host restored its entry) keeps a directory
  // record, and so does each ancestor that lacks one: without it no path
  // below it could be built again.
  for (const auto &[folder, folderPath] : parentFolders) {
    NODETYPE node = folder;
    std::string path = folderPath;
    while (withEntry.count(node) == 0) {
      std::string up, baseName;
      Utils::SplitParentFolder(path, delimiter, up, baseName);
      NODETYPE upNode = 0;
      if (!up.empty()) {
        err = nodeOf(up, upNode);
        if (err.IsError())
          return err.Push(FX_LOC);
      }
      if (addDirectory(node, upNode, path) != 0) {
        return FXErrorUtil::ErrorErrNo(
            FX_LOC, kGeneralFailure,
            "Failed to add to directory table Node Id [%d] path [%s]",
            static_cast<int>(node), path.c_str());
      }
      if (up.empty())
        break;
      node = upNode;
      path = up;
    }
  }

  // The root's entry, when some item lies in it.
  const std::string root(1, delimiter);
  {
    std::string text;
    GetObjectGuid(root, !caseSensitive, delimiter, text);
    char guid[kGuidBytes] = {};
    (void)Utils::md5_str_to_bytes(text, guid);
    NodeTableCursor found =
        nodes.SearchByObjectGuid(guid, kGuidBytes, TTableEqual);
    if (found.IsOK() && addDirectory(found.GetNodeId(), 0, root) != 0) {
      return FXErrorUtil::ErrorErrNo(
          FX_LOC, kGeneralFailure,
          "Failed to add to directory table  for root Node Id [%d] path [%s]",
          static_cast<int>(found.GetNodeId()), root.c_str());
    }
  }

  // Tags follow their items: each pair to the new node of its node's newest
  // version; pairs that meet on one node are kept once.
  TagTable oldTags, tags;
  rc = tags.Create(tagFile, TTableAccessWrite);
  if (rc != 0)
    return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                   "Failed to create [%s] ,ret [%d]",
                                   tagFile.c_str(), rc);
  const std::string tagPath = Join(view, "TagTable");
  rc = oldTags.Open(tagPath, TTableAccessRead);
  if (rc != 0)
    return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                   "Can't open table [%s], ret [%d]",
                                   tagPath.c_str(), rc);
  uint64_t orphans = 0;
  TagTableCursor t = oldTags.Scan(TCursorForward);
  for (; t.IsOK(); t++) {
    auto at = newest.find(t.GetNodeId());
    if (at == newest.end()) {
      ++orphans;
      continue;
    }
    tags.GetWriter()->SetValues(t.GetFlags(), at->second.node, t.GetTagId());
    rc = tags.AddRecord();
    if (rc != 0 && rc != TTableDuplicateKey) {
      return FXErrorUtil::ErrorErrNo(
          FX_LOC, kGeneralFailure,
          "Failed to add tag [%u] of node [%u], ret [%d]", t.GetTagId(),
          at->second.node, rc);
    }
  }
  if (t.GetErrorCode() != TTableNoRecord) {
    return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                   "Failed to scan tag table, ctree error [%d]",
                                   t.GetCTreeErrorCode());
  }
  if (orphans != 0) {
    LogAt(0, __PRETTY_FUNCTION__,
          "Dropped [%llu] tags of nodes without versions",
          static_cast<unsigned long long>(orphans));
  }
  // Durable before the marker that relies on them is written.
  for (CTreeTableBase *table : {static_cast<CTreeTableBase *>(&nodes),
                                static_cast<CTreeTableBase *>(&dirs),
                                static_cast<CTreeTableBase *>(&tags)}) {
    rc = table->Close();
    if (rc != 0)
      return FXErrorUtil::ErrorErrNo(
          FX_LOC, kGeneralFailure, "Failed to close a new table, ret [%d]", rc);
  }
  (void)oldTags.Close();
  m_recomputedLastNode = counter;
  return CKoError::Success();
}

CKoError FSView::SwapRecomputedTables(char delimiter, bool caseSensitive) {
  const std::string &view = m_path;
  (void)m_nodeTable.Close();
  (void)m_directoryTable.Close();
  (void)m_versionTable.Close();
  (void)m_tagHandler.Close();
  const std::vector<std::pair<std::string, CTreeTableBase *>> live = {
      {"NodeTable", &m_nodeTable},
      {"DirectoryTable", &m_directoryTable},
      {"VersionTable", &m_versionTable}};
  auto reopen = [&]() -> CKoError {
    CKoError err = OpenTables(live);
    if (err.IsError())
      return err.Push(FX_LOC);
    return m_tagHandler.Open(TableAccess(m_mode) == TTableAccessRead)
        .Push(FX_LOC);
  };
  for (const char *name : kReplaced) {
    const std::string table = Join(view, name);
    if (RecStore::EnvRegistry::IsOpen(table + ".dat")) {
      RemoveNewTables(view);
      CKoError reopened = reopen();
      if (reopened.IsError())
        return reopened.Push(FX_LOC);
      return FXErrorUtil::ErrorErrNo(FX_LOC, kInUse,
                                     "table [%s] is open in another view "
                                     "object: close every other view of "
                                     "[%s] before recomputing object GUIDs",
                                     table.c_str(), view.c_str());
    }
  }
  CKoError err = m_cache->MarkDirty();
  if (!err.IsError())
    err = Utils::ReplaceFileDurably(Join(view, kRecomputeMarker),
                                    MarkerText(delimiter, caseSensitive));
  if (err.IsError()) {
    RemoveNewTables(view);
    CKoError reopened = reopen();
    if (reopened.IsError())
      return reopened.Push(FX_LOC);
    return err.Push(FX_LOC);
  }
  // From here on the marker carries the work to its end, in this call or
  // in the next writing open.
  err = FinishRecompute(view);
  if (err.IsError())
    return err.Push(FX_LOC);
  err = reopen();
  if (err.IsError())
    return err.Push(FX_LOC);
  m_cache->SetDelimiter(delimiter);
  m_cache->SetIsCaseSensitive(caseSensitive);
  // New nodes must not take an id the recomputation handed out.
  if (m_cache->GetLastNodeId() < m_recomputedLastNode)
    m_cache->SetLastNodeId(m_recomputedLastNode);
  (void)m_cache->ClearCache();
  m_cache->GetDirTreeCache().ResetAndRemove(Join(view, RUNTIME_DIR));
  std::vector<std::string> parent = {FSAccelName::PARENT};
  return RebuildAccelerators(parent).Push(FX_LOC);
}

} // namespace I2
