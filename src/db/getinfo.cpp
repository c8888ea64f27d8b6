// The names `info` answers, and reading them from the driver.
#include "db/getinfo.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace tavrel::db {

namespace {

using K = InfoName::Kind;

// Sorted by name, as the documentation lists them.
const InfoName kNames[] = {
    {"accessible_tables", SQL_ACCESSIBLE_TABLES, K::Text},
    {"batch_row_count", SQL_BATCH_ROW_COUNT, K::Integer},
    {"batch_support", SQL_BATCH_SUPPORT, K::Integer},
    {"catalog_location", SQL_CATALOG_LOCATION, K::Small},
    {"catalog_name", SQL_CATALOG_NAME, K::Text},
    {"catalog_name_separator", SQL_CATALOG_NAME_SEPARATOR, K::Text},
    {"catalog_term", SQL_CATALOG_TERM, K::Text},
    {"catalog_usage", SQL_CATALOG_USAGE, K::Integer},
    {"collation_sequence", SQL_COLLATION_SEQ, K::Text},
    {"column_alias", SQL_COLUMN_ALIAS, K::Text},
    {"concat_null_behavior", SQL_CONCAT_NULL_BEHAVIOR, K::Small},
    {"correlation_name", SQL_CORRELATION_NAME, K::Small},
    {"cursor_commit_behavior", SQL_CURSOR_COMMIT_BEHAVIOR, K::Small},
    {"cursor_rollback_behavior", SQL_CURSOR_ROLLBACK_BEHAVIOR, K::Small},
    {"data_source_name", SQL_DATA_SOURCE_NAME, K::Text},
    {"data_source_read_only", SQL_DATA_SOURCE_READ_ONLY, K::Text},
    {"database_name", SQL_DATABASE_NAME, K::Text},
    {"dbms_name", SQL_DBMS_NAME, K::Text},
    {"dbms_version", SQL_DBMS_VER, K::Text},
    {"default_txn_isolation", SQL_DEFAULT_TXN_ISOLATION, K::Integer},
    {"describe_parameter", SQL_DESCRIBE_PARAMETER, K::Text},
    {"driver_name", SQL_DRIVER_NAME, K::Text},
    {"driver_odbc_version", SQL_DRIVER_ODBC_VER, K::Text},
    {"driver_version", SQL_DRIVER_VER, K::Text},
    {"getdata_extensions", SQL_GETDATA_EXTENSIONS, K::Integer},
    {"group_by", SQL_GROUP_BY, K::Small},
    {"identifier_case", SQL_IDENTIFIER_CASE, K::Small},
    {"identifier_quote_char", SQL_IDENTIFIER_QUOTE_CHAR, K::Text},
    {"keywords", SQL_KEYWORDS, K::Text},
    {"like_escape_clause", SQL_LIKE_ESCAPE_CLAUSE, K::Text},
    {"max_binary_literal_len", SQL_MAX_BINARY_LITERAL_LEN, K::Integer},
    {"max_catalog_name_len", SQL_MAX_CATALOG_NAME_LEN, K::Small},
    {"max_char_literal_len", SQL_MAX_CHAR_LITERAL_LEN, K::Integer},
    {"max_column_name_len", SQL_MAX_COLUMN_NAME_LEN, K::Small},
    {"max_columns_in_group_by", SQL_MAX_COLUMNS_IN_GROUP_BY, K::Small},
    {"max_columns_in_index", SQL_MAX_COLUMNS_IN_INDEX, K::Small},
    {"max_columns_in_order_by", SQL_MAX_COLUMNS_IN_ORDER_BY, K::Small},
    {"max_columns_in_select", SQL_MAX_COLUMNS_IN_SELECT, K::Small},
    {"max_columns_in_table", SQL_MAX_COLUMNS_IN_TABLE, K::Small},
    {"max_concurrent_activities", SQL_MAX_CONCURRENT_ACTIVITIES, K::Small},
    {"max_cursor_name_len", SQL_MAX_CURSOR_NAME_LEN, K::Small},
    {"max_driver_connections", SQL_MAX_DRIVER_CONNECTIONS, K::Small},
    {"max_identifier_len", SQL_MAX_IDENTIFIER_LEN, K::Small},
    {"max_index_size", SQL_MAX_INDEX_SIZE, K::Integer},
    {"max_row_size", SQL_MAX_ROW_SIZE, K::Integer},
    {"max_schema_name_len", SQL_MAX_SCHEMA_NAME_LEN, K::Small},
    {"max_statement_len", SQL_MAX_STATEMENT_LEN, K::Integer},
    {"max_table_name_len", SQL_MAX_TABLE_NAME_LEN, K::Small},
    {"max_tables_in_select", SQL_MAX_TABLES_IN_SELECT, K::Small},
    {"multiple_results", SQL_MULT_RESULT_SETS, K::Text},
    {"non_nullable_columns", SQL_NON_NULLABLE_COLUMNS, K::Small},
    {"null_collation", SQL_NULL_COLLATION, K::Small},
    {"numeric_functions", SQL_NUMERIC_FUNCTIONS, K::Integer},
    {"odbc_interface_conformance", SQL_ODBC_INTERFACE_CONFORMANCE, K::Integer},
    {"odbc_version", SQL_ODBC_VER, K::Text},
    {"oj_capabilities", SQL_OJ_CAPABILITIES, K::Integer},
    {"order_by_columns_in_select", SQL_ORDER_BY_COLUMNS_IN_SELECT, K::Text},
    {"param_array_row_counts", SQL_PARAM_ARRAY_ROW_COUNTS, K::Integer},
    {"param_array_selects", SQL_PARAM_ARRAY_SELECTS, K::Integer},
    {"procedure_term", SQL_PROCEDURE_TERM, K::Text},
    {"quoted_identifier_case", SQL_QUOTED_IDENTIFIER_CASE, K::Small},
    {"schema_term", SQL_SCHEMA_TERM, K::Text},
    {"schema_usage", SQL_SCHEMA_USAGE, K::Integer},
    {"scroll_options", SQL_SCROLL_OPTIONS, K::Integer},
    {"search_pattern_escape", SQL_SEARCH_PATTERN_ESCAPE, K::Text},
    {"server_name", SQL_SERVER_NAME, K::Text},
    {"special_characters", SQL_SPECIAL_CHARACTERS, K::Text},
    {"sql_conformance", SQL_SQL_CONFORMANCE, K::Integer},
    {"string_functions", SQL_STRING_FUNCTIONS, K::Integer},
    {"system_functions", SQL_SYSTEM_FUNCTIONS, K::Integer},
    {"table_term", SQL_TABLE_TERM, K::Text},
    {"timedate_functions", SQL_TIMEDATE_FUNCTIONS, K::Integer},
    {"txn_capable", SQL_TXN_CAPABLE, K::Small},
    {"txn_isolation_option", SQL_TXN_ISOLATION_OPTION, K::Integer},
    {"user_name", SQL_USER_NAME, K::Text},
};

}  // namespace

// Scans the table from its start, so the sorted order of the names is for readers and the lookup
// doesn't depend on it. The pointer returned goes into a constant table that lives as long as the
// program, so a caller may keep it and must not free it.
const InfoName* findInfo(const char* name, std::size_t length) noexcept {
    for (const InfoName& n : kNames)
        if (std::strlen(n.name) == length && std::memcmp(n.name, name, length) == 0) return &n;
    return nullptr;
}

// The entry's kind decides how the driver is asked: a number takes one call into a fixed variable,
// a text one call or two. `value` is written only once an answer is complete, so a failure leaves
// it as the caller passed it. Only the member that fits the kind is set; the other keeps what it
// held.
bool getInfo(Session& s, const InfoName& which, InfoValue& value) noexcept {
    SQLHDBC hdbc = s.link->hdbc.get();
    SQLSMALLINT length = 0;
    if (which.kind != InfoName::Text) {
        // Zeroed whole: a driver writing a 16-bit value leaves the rest.
        SQLUINTEGER wide = 0;
        SQLUSMALLINT small = 0;
        // The driver is handed a bare pointer and writes as many bytes as the information type
        // calls for, so the kind in the table must match that type. An entry marked Small whose
        // type writes 32 bits would overrun `small`.
        SQLPOINTER into = which.kind == InfoName::Small ? static_cast<SQLPOINTER>(&small)
                                                        : static_cast<SQLPOINTER>(&wide);
        SQLRETURN rc =
            SQLGetInfo(hdbc, which.type, into,
                       which.kind == InfoName::Small ? sizeof small : sizeof wide, &length);
        if (!succeeded(rc)) {
            // Recorded before any other call on this connection, because ODBC discards a handle's
            // diagnostic records when the next function is called on it.
            s.fail(nullptr, "SQLGetInfo", rc);
            return false;
        }
        value.number = which.kind == InfoName::Small ? small : wide;
        return true;
    }
    // A text longer than the first buffer is asked for again, whole: the
    // driver says how long it is.
    char first[512];
    // For a text cut short, ODBC answers SQL_SUCCESS_WITH_INFO and still sets `length` to the full
    // length without the terminating zero. The longer path below depends on `succeeded` letting
    // that answer through.
    SQLRETURN rc = SQLGetInfo(hdbc, which.type, first, sizeof first, &length);
    if (!succeeded(rc)) {
        s.fail(nullptr, "SQLGetInfo", rc);
        return false;
    }
    try {
        // A negative count is taken as an empty text. Cast to std::size_t as it is, it would
        // become a huge number and pass for a very long text.
        if (length < 0) length = 0;
        // Strictly less, because the terminating zero takes a byte of the buffer too: 511
        // characters fit in the 512 bytes, while a text of 512 has lost its last one and is asked
        // for again.
        if (static_cast<std::size_t>(length) < sizeof first) {
            value.text.assign(first, static_cast<std::size_t>(length));
            return true;
        }
        // The buffer's length is a 16-bit count too.
        std::string whole(std::min<std::size_t>(static_cast<std::size_t>(length) + 1, SHRT_MAX),
                          '\0');
        // The second answer brings its own count, which may differ from the first if the text
        // changed between the calls.
        SQLSMALLINT again = 0;
        rc =
            SQLGetInfo(hdbc, which.type, &whole[0], static_cast<SQLSMALLINT>(whole.size()), &again);
        if (!succeeded(rc)) {
            s.fail(nullptr, "SQLGetInfo", rc);
            return false;
        }
        if (again < 0) again = 0;
        // Drops the terminating zero and whatever wasn't filled. With a first length of 600 the
        // buffer has 601 bytes, and an answer of 600 leaves exactly the text. A count beyond the
        // buffer is cut to what the driver had room to write, so at the 32767-byte limit at most
        // 32766 characters are kept.
        whole.resize(std::min<std::size_t>(static_cast<std::size_t>(again), whole.size() - 1));
        value.text = std::move(whole);
    } catch (...) {
        // The function is noexcept, so a failed allocation that got past here would end the
        // program. It becomes an ordinary failure with state HY001 instead.
        moduleError(s.failure, state::kMemory, "out of memory", "SQLGetInfo");
        return false;
    }
    return true;
}

}  // namespace tavrel::db
