#include "telemetry/queue.hpp"

#include <sqlite3.h>

namespace device_manager::telemetry::queue {

namespace {

constexpr const char* schema =
    "CREATE TABLE IF NOT EXISTS events (\n"
    "    id         INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    payload    TEXT    NOT NULL,\n"
    "    created_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_events_id ON events(id);";

constexpr const char* insert_sql = "INSERT INTO events (payload, created_at) VALUES (?1, ?2)";
constexpr const char* trim_sql =
    "DELETE FROM events\n"
    "WHERE id IN (\n"
    "    SELECT id FROM events\n"
    "    ORDER BY id ASC\n"
    "    LIMIT MAX(0, (SELECT COUNT(*) FROM events) - ?1)\n"
    ")";
constexpr const char* peek_sql = "SELECT id, payload FROM events ORDER BY id ASC LIMIT ?1";
constexpr const char* clear_sql = "DELETE FROM events";

// A prepared statement finalised on every path.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : _db(db) {
        _rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &_stmt, nullptr);
    }
    ~Statement() { sqlite3_finalize(_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const noexcept { return _rc == SQLITE_OK; }
    bool bind(int index, std::int64_t v) {
        _rc = sqlite3_bind_int64(_stmt, index, v);
        return ok();
    }
    bool bind(int index, std::string_view text) {
        _rc = sqlite3_bind_text64(_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        return ok();
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(_stmt); }
    sqlite3_stmt* get() const noexcept { return _stmt; }
    std::string error() const { return sqlite3_errmsg(_db); }

private:
    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
    int _rc = SQLITE_OK;
};

Done failure(sqlite3* db) { return Done::failure(sqlite3_errmsg(db)); }

Done run(sqlite3* db, Statement& s) {
    if (!s.ok()) return failure(db);
    const int rc = s.step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return failure(db);
    return std::monostate{};
}

}  // namespace

Expected<std::shared_ptr<Queue>> Queue::open(const std::filesystem::path& path, SystemClock clock,
                                             std::chrono::milliseconds busy) {
    using R = Expected<std::shared_ptr<Queue>>;
    const auto& name = path.native();
    if (name.find('\0') != std::string::npos) return R::failure("path contains a NUL byte");
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    // SQLite's Unix layer opens the database and its journals with O_CLOEXEC.
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return R::failure(std::move(why));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(busy.count()));
    if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::string why = sqlite3_errmsg(db);
        sqlite3_close(db);
        return R::failure(std::move(why));
    }
    return std::shared_ptr<Queue>(new Queue(db, std::move(clock)));
}

Queue::~Queue() { sqlite3_close(_db); }

template <class F>
auto Queue::locked(F&& f) -> decltype(f()) {
    using R = decltype(f());
    std::lock_guard lock(_mutex);
    if (_poisoned) return R::failure("queue mutex poisoned");
    try {
        return f();
    } catch (...) {
        // The connection may be mid-statement: nothing later can trust it.
        _poisoned = true;
        return R::failure("queue mutex poisoned");
    }
}

Done Queue::enqueue(std::string_view payload) {
    const auto since = _clock().time_since_epoch();
    const std::int64_t created_at =
        since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return locked([&]() -> Done {
        Statement insert(_db, insert_sql);
        if (!insert.ok() || !insert.bind(1, payload) || !insert.bind(2, created_at)) return failure(_db);
        if (auto r = run(_db, insert); !r) return r;
        Statement trim(_db, trim_sql);
        if (!trim.ok() || !trim.bind(1, max_rows)) return failure(_db);
        return run(_db, trim);
    });
}

Expected<std::vector<Row>> Queue::peek(std::int64_t limit) {
    using R = Expected<std::vector<Row>>;
    return locked([&]() -> R {
        Statement select(_db, peek_sql);
        if (!select.ok() || !select.bind(1, limit)) return R::failure(select.error());
        std::vector<Row> rows;
        for (;;) {
            const int rc = select.step();
            if (rc == SQLITE_DONE) return rows;
            if (rc != SQLITE_ROW) return R::failure(select.error());
            if (sqlite3_column_type(select.get(), 1) == SQLITE_NULL) return R::failure("payload is NULL");
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 1));
            if (!text) return R::failure(select.error());
            rows.push_back({sqlite3_column_int64(select.get(), 0),
                            std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 1)))});
        }
    });
}

Done Queue::remove(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return std::monostate{};
    std::string sql = "DELETE FROM events WHERE id IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    return locked([&]() -> Done {
        Statement del(_db, sql);
        if (!del.ok()) return failure(_db);
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (!del.bind(static_cast<int>(i + 1), ids[i])) return failure(_db);
        return run(_db, del);
    });
}

Done Queue::clear() {
    return locked([&]() -> Done {
        Statement del(_db, clear_sql);
        return run(_db, del);
    });
}

}  // namespace device_manager::telemetry::queue
