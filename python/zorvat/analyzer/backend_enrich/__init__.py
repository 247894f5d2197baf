"""zorvat.analyzer.backend_enrich"""
