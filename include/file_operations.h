#pragma once

#include <fstream>
#include <string>

// Reads one file whole, byte for byte.
class FileReader {
  public:
    explicit FileReader(const std::string& path) : _filePath(path) {}
    ~FileReader() { close(); }

    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Opens the file for reading; prints "Failed to open file: <path>" and returns false if it
    // cannot.
    bool open();

    // Everything from the current read position to the end of the file. Throws
    // std::runtime_error("File not opened") when the file is not open.
    std::string readAll();

  private:
    void close();

    std::string _filePath;
    std::ifstream _fileStream;
};
