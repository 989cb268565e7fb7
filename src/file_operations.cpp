#include "file_operations.h"
#include "console_line.h"

#include <iostream>
#include <sstream>
#include <stdexcept>

bool FileReader::open() {
    // Input mode alone: the bytes come back exactly as they are in the file.
    _fileStream.open(_filePath, std::ios::in);
    if (_fileStream.is_open()) {
        return true;
    }
    print_line(std::cerr, "Failed to open file: ", _filePath);
    return false;
}

std::string FileReader::readAll() {
    if (!_fileStream.is_open()) {
        throw std::runtime_error("File not opened");
    }
    // Straight from the stream buffer, from the current position on; the stream's state flags
    // play no part.
    std::ostringstream content;
    content << _fileStream.rdbuf();
    return content.str();
}

void FileReader::close() {
    if (_fileStream.is_open()) {
        _fileStream.close();
    }
}
