/* The public header compiles as C and its records have the same layout. */
#include "halvo/halvo_engine.h"

size_t HalvoHeaderCheck_ScanResultSize(void) { return sizeof(ScanResultC); }
size_t HalvoHeaderCheck_HealthSize(void) { return sizeof(SystemHealthC); }
size_t HalvoHeaderCheck_FilePathOffset(void) { return offsetof(ScanResultC, filePath); }
