"""zorvat.integrations"""
