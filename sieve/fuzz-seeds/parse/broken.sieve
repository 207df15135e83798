require "fileinto"
fileinto "x"; /* unterminated
