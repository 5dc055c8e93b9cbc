// replaced by the small libraries
