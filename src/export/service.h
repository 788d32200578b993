// Payroll export: profiles (the file layouts, with their columns and code
// maps, copied between installations as JSON) and batches (one file written
// for a locked pay period with a profile, recorded with its checksum and
// manifest, and downloaded by administrators). Every change runs in one
// transaction with its audit event.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "db/db.h"
#include "export/errors.h"
#include "export/records.h"
#include "models/periods.h"
#include "models/users.h"

namespace kestrelon::exports {

// The user acting, recorded in the audit trail and as a batch's creator.
using Actor = models::Actor;

// The file a download sends and the name it is offered under.
struct BatchDownload {
  std::string Path;
  std::string Filename;
};

class Service {
 public:
  // exportDir empty means kDefaultExportDir. The directory and its parents
  // are created with mode 0750; a failure, or a directory that files may not
  // be written to, is logged and the service carries on (each run checks the
  // directory again). `zone` gives the local time of an import's name suffix.
  Service(std::shared_ptr<db::Pool> pool, std::string exportDir, Zone zone = Zone::UTC(),
          TimeSource now = SystemNow);

  const std::string& exportDir() const { return dir_; }

  // --- profiles ---

  // Active profiles without columns, the default first, then by name.
  [[nodiscard]] Result<std::vector<models::ExportProfile>> ListProfiles() const;
  // Every profile with its counts: the default first, then active before
  // inactive, then by name.
  [[nodiscard]] Result<std::vector<ProfileSummary>> ListProfileSummaries() const;
  // The profile with its columns in writing order; ErrNotFound when unknown.
  [[nodiscard]] Result<models::ExportProfile> GetProfileByID(std::string_view id) const;
  // As GetProfileByID plus the code maps by type, then internal code.
  [[nodiscard]] Result<models::ExportProfile> GetProfileDetail(std::string_view id) const;
  // Created at version 1 and active; columns and code maps in the body are
  // not stored. A default profile takes the flag from every other.
  [[nodiscard]] Result<models::ExportProfile> CreateProfile(const Actor& actor, models::ExportProfile p) const;
  // Overwrites every setting, raises the version; ErrNotFound when unknown.
  [[nodiscard]] Result<models::ExportProfile> UpdateProfile(const Actor& actor, std::string_view id,
                                                            models::ExportProfile p) const;
  // Deletes the profile with its columns and code maps, or, when a batch was
  // made with it, only deactivates it; either way it is no longer default.
  [[nodiscard]] Status DeleteProfile(const Actor& actor, std::string_view id) const;

  // Columns and code maps: every change raises the version of their profile.
  // ErrNotFound for an unknown column, code map or profile.
  [[nodiscard]] Result<models::ExportProfileColumn> AddColumn(const Actor& actor,
                                                              models::ExportProfileColumn c) const;
  [[nodiscard]] Result<models::ExportProfileColumn> UpdateColumn(const Actor& actor, std::string_view columnID,
                                                                 models::ExportProfileColumn c) const;
  [[nodiscard]] Status DeleteColumn(const Actor& actor, std::string_view columnID) const;
  // A map repeating the type and internal code of one the profile has
  // replaces that one's export code.
  [[nodiscard]] Result<models::ExportCodeMap> AddCodeMap(const Actor& actor, models::ExportCodeMap m) const;
  // Changes only the export code.
  [[nodiscard]] Result<models::ExportCodeMap> UpdateCodeMap(const Actor& actor, std::string_view mapID,
                                                            models::ExportCodeMap m) const;
  [[nodiscard]] Status DeleteCodeMap(const Actor& actor, std::string_view mapID) const;

  // The exchange document of a profile; ErrNotFound when unknown.
  [[nodiscard]] Result<ProfileExportJSON> ExportProfileJSON(std::string_view id) const;
  // A new profile (version 1, active, never default) with the document's
  // top-level columns and code maps; a name already in use gets the suffix
  // " (Imported Mon 02 15:04)" in local time. Answers the document's profile
  // with the new id, times, version and flags.
  [[nodiscard]] Result<models::ExportProfile> ImportProfileJSON(const Actor& actor, ProfileExportJSON doc) const;

  // --- batches ---

  // Writes the payroll file of a locked (or already exported) period with a
  // profile, records the batch as the period's current one, supersedes the
  // earlier ones and marks the period exported. The period row stays locked
  // from before the facts are read to the commit, so runs of one period take
  // turns and each gets its own version. A failed run leaves neither a file
  // nor a batch row.
  [[nodiscard]] Result<models::ExportBatch> RunExportBatch(const Actor& actor, std::string_view periodID,
                                                           std::string_view profileID) const;
  // Newest first, of one profile when profileID is set; a limit outside
  // 1..500 means 200.
  [[nodiscard]] Result<std::vector<BatchItem>> ListBatches(const std::optional<std::string>& profileID,
                                                           int limit) const;
  // The batch's file as a download sends it (resolveExportFile), after the
  // audit event of the download (whose failure is ignored).
  [[nodiscard]] Result<BatchDownload> BatchFile(const Actor& actor, std::string_view batchID) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  std::string dir_;
  Zone zone_;
  TimeSource now_;
};

}  // namespace kestrelon::exports
