/*
 * Holds the field tables that tie each JSON key of a record to the member it is written from or
 * read into. The write_json and read_json overloads hand a record and its table to the fields
 * helpers. The tables are constexpr tuples built at compile time, so a key is renamed or reordered
 * only by editing its entry. Only AddRequest is read; the other records are only written.
 */
#include "core/records.hpp"

#include <tuple>

#include "common/fields.hpp"

namespace qf {

namespace {

// Each key text is what the page sees, and the member pointer only says where the value lives, so
// a member can be renamed without changing the JSON.
constexpr auto FILE_ROW_FIELDS = std::tuple{
    fields::Key{"index", &FileRow::index},
    fields::Key{"path", &FileRow::path},
    fields::Key{"size", &FileRow::size},
    fields::Key{"progress", &FileRow::progress},
    fields::Key{"wanted", &FileRow::wanted}};

constexpr auto TRACKER_ROW_FIELDS = std::tuple{
    fields::Key{"url", &TrackerRow::url},
    fields::Key{"status", &TrackerRow::status},
    fields::Key{"peers", &TrackerRow::peers},
    fields::Key{"seeders", &TrackerRow::seeders},
    fields::Key{"leechers", &TrackerRow::leechers}};

constexpr auto PEER_ROW_FIELDS = std::tuple{
    fields::Key{"addr", &PeerRow::addr},
    fields::Key{"client", &PeerRow::client},
    fields::Key{"flags", &PeerRow::flags},
    fields::Key{"progress", &PeerRow::progress},
    fields::Key{"dl_speed", &PeerRow::dl_speed},
    fields::Key{"ul_speed", &PeerRow::ul_speed},
    fields::Key{"downloaded", &PeerRow::downloaded},
    fields::Key{"uploaded", &PeerRow::uploaded}};

// torrents is a list of TorrentSummary, whose own writer and table are elsewhere. revision comes
// last, after every value it names.
constexpr auto STATE_SUMMARY_FIELDS = std::tuple{
    fields::Key{"torrents", &StateSummary::torrents},
    fields::Key{"dl_speed", &StateSummary::dl_speed},
    fields::Key{"ul_speed", &StateSummary::ul_speed},
    fields::Key{"dl_limit", &StateSummary::dl_limit},
    fields::Key{"ul_limit", &StateSummary::ul_limit},
    fields::Key{"alt_enabled", &StateSummary::alt_enabled},
    fields::Key{"listen_port", &StateSummary::listen_port},
    fields::Key{"dht_nodes", &StateSummary::dht_nodes},
    fields::Key{"revision", &StateSummary::revision}};

// files holds FileRow records, the same type that FILE_ROW_FIELDS describes.
constexpr auto SOURCE_INFO_FIELDS = std::tuple{
    fields::Key{"name", &SourceInfo::name},
    fields::Key{"info_hash", &SourceInfo::info_hash},
    fields::Key{"size", &SourceInfo::size},
    fields::Key{"files", &SourceInfo::files},
    fields::Key{"is_magnet", &SourceInfo::is_magnet},
    fields::Key{"trackers", &SourceInfo::trackers},
    fields::Key{"duplicate", &SourceInfo::duplicate},
    fields::Key{"listed_without_metadata", &SourceInfo::listed_without_metadata},
    fields::Key{"keeps_file_choices", &SourceInfo::keeps_file_choices}};

constexpr auto PHONE_ROW_FIELDS = std::tuple{
    fields::Key{"key", &PhoneRow::key},
    fields::Key{"name", &PhoneRow::name}};

constexpr auto REMOTE_STATUS_FIELDS = std::tuple{
    fields::Key{"enabled", &RemoteStatus::enabled},
    fields::Key{"connected", &RemoteStatus::connected},
    fields::Key{"pc_name", &RemoteStatus::pc_name},
    fields::Key{"phones", &RemoteStatus::phones},
    fields::Key{"error", &RemoteStatus::error}};

constexpr auto PAIRING_OFFER_FIELDS = std::tuple{
    fields::Key{"link", &PairingOffer::link},
    fields::Key{"svg", &PairingOffer::svg}};

// This is the one table used for reading: it gives the keys of the request and the members that
// read_json fills.
constexpr auto ADD_REQUEST_FIELDS = std::tuple{
    fields::Key{"source", &AddRequest::source},
    fields::Key{"save_path", &AddRequest::save_path},
    fields::Key{"skip_files", &AddRequest::skip_files},
    fields::Key{"paused", &AddRequest::paused},
    fields::Key{"category", &AddRequest::category}};

}  // namespace

// Each overload is a single call, so a field added to a record reaches the JSON only through its
// table above.
void write_json(json::Writer& w, const FileRow& r) { fields::write_object(w, r, FILE_ROW_FIELDS); }
void write_json(json::Writer& w, const TrackerRow& r) { fields::write_object(w, r, TRACKER_ROW_FIELDS); }
void write_json(json::Writer& w, const PeerRow& r) { fields::write_object(w, r, PEER_ROW_FIELDS); }
void write_json(json::Writer& w, const StateSummary& r) { fields::write_object(w, r, STATE_SUMMARY_FIELDS); }
void write_json(json::Writer& w, const SourceInfo& r) { fields::write_object(w, r, SOURCE_INFO_FIELDS); }
void write_json(json::Writer& w, const PhoneRow& r) { fields::write_object(w, r, PHONE_ROW_FIELDS); }
void write_json(json::Writer& w, const RemoteStatus& r) { fields::write_object(w, r, REMOTE_STATUS_FIELDS); }
void write_json(json::Writer& w, const PairingOffer& r) { fields::write_object(w, r, PAIRING_OFFER_FIELDS); }

// The text "struct AddRequest" goes to read_object beside the table, and its failure is returned
// unchanged.
Result<void> read_json(json::Source& in, AddRequest& r) {
    return fields::read_object(in, {"struct AddRequest"}, r, ADD_REQUEST_FIELDS);
}

}  // namespace qf
