// extract_archive: the directory, the working directory, the read-ahead layer and the pipeline,
// wired together once for every caller.
#include "extract_archive.h"

#include <memory>
#include <new>
#include <string>

#include "archive_reader.h"
#include "entry_list.h"
#include "extraction.h"
#include "messages.h"
#include "output_dir.h"
#include "pipeline.h"
#include "readahead_archive.h"
#include "replacement_batch.h"
#include "run_sizing.h"

namespace {

bool run_extraction(archive_source& archive, std::ostream& out, std::ostream& err,
                    const run_settings& settings) {
  const directory_info directory = read_directory(archive, out);
  if (!directory.count_failure.ok()) {
    err << messages::error << directory.count_failure.text() << std::endl;
    return false;
  }
  entry_list entries(out);
  directory_cursor members(archive, directory, entries, settings.directory_records_per_read);
  // Where the directory stopped short of its count, said once, after whatever the members said.
  const auto report_cut = [&] {
    bool whole = true;
    for (const status& problem : {members.cut_short(), members.read_failure()}) {
      if (problem.ok()) continue;
      err << messages::error << problem.text() << std::endl;
      whole = false;
    }
    return whole;
  };
  if (directory.records == 0) return report_cut();
  status opened;
  const std::unique_ptr<output_dir> dir =
      output_dir::open_current(settings.disk != nullptr ? *settings.disk : system_disk(), &opened);
  if (dir == nullptr) {
    report_cut();
    err << messages::error << opened.text() << std::endl;
    return false;
  }
  dir->keep(archive.identity());
  if (!settings.unnamed_files) dir->disable_unnamed_files();
  readahead_archive reader(archive);
  // Read once the working directory is open and the read-ahead buffer is held: the descriptors
  // free now are shared, between files waiting to replace existing names and the members in
  // flight.
  const system_resources resources =
      settings.resources ? *settings.resources : read_system_resources();
  const long batch_share = batch_descriptors(resources);
  replacement_batch replacements(err, batch_share);
  run_context run{reader, archive, directory.data_start, *dir, replacements};
  const int threads = settings.threads > 0 ? settings.threads : default_thread_count(resources);
  bool clean = false;
  bool out_of_memory = false;
  try {
    clean = extract_members(run, members, directory.records, threads, resources, batch_share);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  // The files that wait are complete: they are put in place even when memory ran out on the way.
  try {
    replacements.finish();
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  if (out_of_memory) {
    err << messages::error << messages::out_of_memory << std::endl;
    return false;
  }
  if (replacements.reported_errors()) clean = false;
  return report_cut() && clean;
}

}  // namespace

bool extract_archive(archive_source& archive, std::ostream& out, std::ostream& err,
                     const run_settings& settings) {
  try {
    return run_extraction(archive, out, err, settings);
  } catch (const std::bad_alloc&) {
    // Every allocation is bounded by the archive's length; should one outside a member still
    // fail, say so plainly rather than end abnormally.
    err << messages::error << messages::out_of_memory << std::endl;
    return false;
  }
}
