#pragma once
// Encoding jobs: started by "EncodeFromQueue", each reports once by
// notification on the connection that started it.
#include <memory>
#include <string>

namespace corvane::readers {
class ReaderTable;
}

namespace corvane::jobs {

// Runs a job on the table's I/O thread. The job keeps only a weak reference
// to the table: it runs to its end when the connection goes, and its frame is
// then dropped.
void startEncoding(const std::shared_ptr<readers::ReaderTable>& table, std::string processID,
                   std::string templateID);

// Writes the error notification of a job and its log line.
void notifyProcessError(readers::ReaderTable& table, const std::string& processID,
                        const std::string& errMsg);

}  // namespace corvane::jobs
