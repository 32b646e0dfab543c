// The ordered store writer: writes to one store land in the order their
// requests arrived, whatever order their tasks happen to run in, so the later
// request always wins. Every command that changes a store in the data folder
// (a JSON file, or a folder of files such as history snapshots or templates)
// goes through its store's writer; a new store does the same.
//
// The order is decided where requests arrive, not where they run: the
// dispatcher takes a Turn as each request comes in (ipc::Registry::add_taking)
// and the command's task later waits for that turn before it writes. A
// request refused before its write (bad arguments, a refused grant) simply
// drops its Turn, which lets the requests behind it go at once.
//
//   registry.add_taking<Settings>("write_x", {"settings"},
//       writers.taker(data_dir / "x.json"),
//       [](file_io::OrderedWriter::Turn turn, Settings s) {
//           ... check s, answer refusals ...
//           return turn.run([&] { return file_io::write_json(path, s); });
//       });
//
// Thread: any. Waiting for a turn blocks the task's thread; tasks are queued
// in the order their turns were taken, so the turn being waited for always
// belongs to a task that is already running.
#pragma once

#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <type_traits>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace file_io {

class OrderedWriter : public std::enable_shared_from_this<OrderedWriter> {
  public:
    class Turn;

    // The place at the end of the line.
    Turn take();

    OrderedWriter() = default;
    OrderedWriter(const OrderedWriter&) = delete;
    OrderedWriter& operator=(const OrderedWriter&) = delete;

  private:
    friend class Turn;
    // Waits until `place` is at the head; false when `stop` came first.
    bool wait_for(std::uint64_t place, std::stop_token stop);
    // The place has written or given up; the next one may go.
    void finish(std::uint64_t place);

    std::mutex mutex_;
    std::condition_variable_any head_moved_;
    std::uint64_t next_place_ = 0;
    std::uint64_t head_ = 0;
    // Places behind the head that gave up before their turn came.
    std::set<std::uint64_t> done_early_;
};

// The writers of the stores in one data folder, by path: one per path while
// anyone holds it, so every module that writes a store shares its line. The
// program has one, built by its App and handed to each module that writes a
// store; tests make their own.
class OrderedWriters {
  public:
    OrderedWriters() = default;
    OrderedWriters(const OrderedWriters&) = delete;
    OrderedWriters& operator=(const OrderedWriters&) = delete;

    // The writer of the store at `path` (a file, or the folder a store keeps
    // its files in).
    std::shared_ptr<OrderedWriter> of(const std::filesystem::path& path);
    // A function that takes a turn of that store's writer each time it is
    // called: what ipc::Registry::add_taking wants. It holds the writer, not
    // this table.
    std::function<OrderedWriter::Turn()> taker(const std::filesystem::path& path);

  private:
    std::mutex mutex_;
    // Entries whose writer nobody holds any more are swept as new ones are
    // added, so the map stays as small as the set of stores in use.
    std::map<std::string, std::weak_ptr<OrderedWriter>> by_path_;
};

// The text of a write whose turn never came because the program is stopping.
std::string write_cancelled_text();

// One place in a store's line. Move-only; dropping it (or give_up) lets the
// place go. A default Turn holds no place: its run writes at once, which is
// what direct callers (tests, start-up code) get.
class OrderedWriter::Turn {
  public:
    Turn() = default;
    Turn(Turn&& other) noexcept : writer_(std::move(other.writer_)), place_(other.place_) {}
    Turn& operator=(Turn&& other) noexcept {
        if (this != &other) {
            give_up();
            writer_ = std::move(other.writer_);
            place_ = other.place_;
        }
        return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { give_up(); }

    // Waits until every earlier place has written or given up, runs `write`
    // (no other turn of this store runs meanwhile) and lets the next place
    // go. When `stop` is requested before the turn comes, nothing is written
    // and the answer is the cancelled kind with write_cancelled_text().
    // `write` answers a core::Result, as store writes do.
    template <class F, class R = std::invoke_result_t<F&>>
    requires std::constructible_from<R, std::unexpected<core::Error>>
    R run(F&& write, std::stop_token stop = core::current_stop_token()) {
        if (!writer_) return write();
        if (!writer_->wait_for(place_, stop)) {
            give_up();
            return R(core::fail(core::Error::Kind::cancelled, write_cancelled_text()));
        }
        // Whatever `write` does, even throw, the next place goes after it.
        struct Release {
            Turn& turn;
            ~Release() { turn.give_up(); }
        } release{*this};
        return write();
    }

    // Lets the place go now; the destructor does the same.
    void give_up() {
        if (auto writer = std::move(writer_)) writer->finish(place_);
    }
    bool holds_place() const { return writer_ != nullptr; }

  private:
    friend class OrderedWriter;
    Turn(std::shared_ptr<OrderedWriter> writer, std::uint64_t place)
        : writer_(std::move(writer)), place_(place) {}

    std::shared_ptr<OrderedWriter> writer_;
    std::uint64_t place_ = 0;
};

}  // namespace file_io
