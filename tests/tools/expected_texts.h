// Texts of the tool definitions, as the assistant must see them (\n is a line break; blanks
// before a line break belong to the text).
#pragma once

namespace expected {

// Adjacent literals are joined by the compiler, so the source lines may be rewrapped freely as
// long as the joined text stays the same. Only \n breaks a line for the reader, and here one falls
// inside the value list, after "bitbucket_cloud, " with its blank. The three query tools share
// this text.
inline constexpr const char* kSharedDataSourceTypes =
    "Filter results by data source type, multiple types can be specified by separating them with a "
    "comma. \nCan be used to filter data sources, resources, and/or events. By default, all types "
    "are returned.\nValid values are: github_cloud, github_enterprise, gitlab_cloud, "
    "gitlab_onprem, bitbucket_cloud, \nbitbucket_server, azure_devops_cloud, gerrit_server, "
    "confluence_cloud, confluence_server, jira_cloud, \njira_server, slack";
// Shared by resources and data sources. Events have no such parameter and filter by source_names
// instead, whose values are written in upper case.
inline constexpr const char* kSharedDetectorTypes =
    "Filter results by detector type, which indicates how data sources or resources are discovered "
    "and scanned. \nMultiple types can be specified by separating them with a comma. By default, "
    "all detector types are returned. \nValid values are: zel, agent, cli";
// Shared by events and resources. The first line break follows the full stop directly, while the
// second has a blank before it, so trimming blanks before line breaks would alter the text.
inline constexpr const char* kSharedVisibilities =
    "Filter resources by their visibility, multiple types can be specified by separating them with "
    "a comma.\nBy default, all resources are returned regardless of visibility. Valid values are: "
    "cloud_public, cloud_private, \nself_managed_public, self_managed_private, unknown";
// Shared by the two tools that can be ordered, events and resources. The values named here repeat
// the enum that the definition test expects beside this text.
inline constexpr const char* kSharedOrderDirection =
    "Direction to sort results when using the order_by parameter. Can be ASC (ascending) or DESC "
    "(descending).\nNote: This parameter cannot be used when 'group_by' is set for aggregation.";
// The lower bound is repeated as "minimum" in the schema.
inline constexpr const char* kSharedPage = "Page number for pagination (min 1)";
// Both bounds are repeated as "minimum" and "maximum" in the schema, which also gives 10 as the
// default.
inline constexpr const char* kSharedLimit = "Number of items per page (min 1, max 10)";

// The ten filters are listed in the order in which the tool offers its parameters, so a new filter
// belongs in the same place in both. Nested items begin with two blanks and an asterisk. The
// aggregation item breaks after "data_source_type, " and continues with two blanks of indentation,
// which are part of the text. It also names the secret types tool, whose registered name must
// match.
inline constexpr const char* kEventsDescription =
    "This tool queries and aggregates events available in the Ostrel Pellux project.\nEvents "
    "represent detection of sensitive information such as Secrets, PII, and Non-inclusive language "
    "\nin resources monitored by Ostrel Pellux. Examples include secrets found in Git commits, PII "
    "in Confluence pages, \nor non-inclusive language in Slack messages.\n\nYou can:\n- Search "
    "events with various filters such as:\n  * secret_types: Filter by specific secret types (use "
    "list_ostrel_pellux_secret_types tool to see available types)\n  * data_source_types: Filter "
    "by where secrets were found (GitHub, GitLab, Confluence, etc.)\n  * source_names: Filter by "
    "detection source (ZEL_CLOUD_SCAN, AGENT_SCAN, CLI_SCAN)\n  * visibilities: Filter by resource "
    "visibility (public/private repositories)\n  * severities: Filter by risk level (critical, "
    "high, medium, low, info)\n  * secret_activeness: Filter by whether secrets are still active "
    "(active, inactive, unknown)\n  * states: Filter by review state (ACTIVE, TRIAGED, "
    "FALSE_POSITIVE, RESOLVED, NOT_IMPORTANT)\n  * risk_categories: Filter by type of risk "
    "(secrets, pii, non_inclusive_language)\n  * tip_of_default_branch: Filter by whether events "
    "are on the latest version of the resource (true/false)\n  * is_managed_secret: Filter by "
    "whether the secret is managed by a secret manager like Morvane Ostrel (true/false)\n- Order "
    "results by time_generated, commit_time, severity, etc. using the order_by parameter\n- "
    "Aggregate events by using the group_by parameter with fields like secret_type, "
    "data_source_type, \n  source_name, severity, state, or risk_category to organize large result "
    "sets and avoid response length limitations\n- Paginate through results using page and limit "
    "parameters for better navigation\n\nNote: You can either search for individual events "
    "(default) or aggregate events (when group_by is set), \nbut not both simultaneously.";
// Gives no list of valid values, because they depend on what was detected, and sends the assistant
// to another tool for them. The escaped quotes around that tool's name are part of the text, and
// renaming the tool means changing this text too.
inline constexpr const char* kEventsSecretTypes =
    "Filter results by secret type, multiple types can be specified by separating them with a "
    "comma.\nCan be used to filter events. Secret types are dynamically determined based on what's "
    "detected in your environment.\nUse the \"list_ostrel_pellux_secret_types\" tool to get a "
    "complete list of available secret types.";
// The break after "based on " falls in the middle of a sentence and keeps its blank.
inline constexpr const char* kEventsSourceNames =
    "Filter events by source name, multiple names can be specified by separating them with a "
    "comma.\nSource names indicate the detector that discovered the event. The source name of an "
    "event is based on \nthe detector type of the resource it was found in. Valid values are: "
    "ZEL_CLOUD_SCAN, AGENT_SCAN, CLI_SCAN";
// The same five levels are spelled out in kEventsDescription and kEventsOrderBy, so a change of
// levels touches all three.
inline constexpr const char* kEventsSeverities =
    "Filter events by severity level, multiple severities can be specified by separating them with "
    "a comma.\nValid values are: critical, high, medium, low, info";
// The values are lower case: "active" here describes the secret, while upper-case "ACTIVE" in
// kEventsStates is a review state of the event.
inline constexpr const char* kEventsSecretActiveness =
    "Filter events by secret activeness, multiple values can be specified by separating them with "
    "a comma.\nValid values are: active, inactive, unknown";
// The words in brackets explain ACTIVE and are not part of the value to send.
inline constexpr const char* kEventsStates =
    "Filter events by their review state, multiple states can be specified by separating them with "
    "a comma.\nValid values are: ACTIVE (not yet reviewed by any user), TRIAGED, FALSE_POSITIVE, "
    "RESOLVED, NOT_IMPORTANT";
// The same three categories appear in kEventsDescription, kEventsOrderBy and kEventsGroupBy.
inline constexpr const char* kEventsRiskCategories =
    "Filter events by risk category, multiple categories can be specified by separating them with "
    "a comma.\nValid values are: secrets, pii, non_inclusive_language";
// A boolean parameter with three outcomes, since leaving it out differs from sending false: false
// narrows the results to historic versions, absence does not filter.
inline constexpr const char* kEventsTipOfDefaultBranch =
    "Filter events by whether they are on the latest version of the resource.\nWhen true, only "
    "returns events that are on the latest version.\nWhen false, only returns events from historic "
    "versions.\nWhen not specified (default), returns all events regardless of version.";
// Also three-way: true, false or left out. The schema type is boolean, and the dispatch test shows
// the string "yes" being refused.
inline constexpr const char* kEventsIsManagedSecret =
    "Filter events by whether the secret is managed by a secret manager like Morvane Ostrel.\nWhen "
    "true, only returns events where the secret is already managed.\nWhen false, only returns "
    "events where the secret is not managed.\nWhen not specified (default), returns all events "
    "regardless of managed status.";
// No blank stands between "Valid fields are:" and its line break, unlike in kEventsGroupBy, so the
// two openings cannot be merged into one. The field names are singular, such as severity and
// state, where the matching filters are plural.
inline constexpr const char* kEventsOrderBy =
    "Order by field for the results, multiple fields can be specified by separating them with a "
    "comma. \nNote: This parameter cannot be used when 'group_by' is set for aggregation.\nValid "
    "fields are:\n- time_generated: When the event was detected by Ostrel Pellux\n- commit_time: "
    "When the event was added to the resource (author time)\n- severity: Risk level (critical, "
    "high, medium, low, info)\n- secret_activeness: Whether the secret is active, inactive, or "
    "unknown\n- state: The review state of the event (ACTIVE (not yet reviewed by any user), "
    "TRIAGED, FALSE_POSITIVE, RESOLVED, NOT_IMPORTANT)\n- risk_category: The category of risk "
    "detected (secrets, pii, non_inclusive_language)\n- is_managed_secret: Whether the secret "
    "exists in a manager like Morvane Ostrel";
// The opening sentences match those of the resources and data sources versions except for the
// noun. Here a blank follows "Valid fields are:" before the line break. Twelve fields are listed,
// among them some that kEventsOrderBy does not offer, such as developer_name and secret_hash.
inline constexpr const char* kEventsGroupBy =
    "Optional field for aggregating results by specific attributes. Only set this when you need "
    "\nto aggregate events into groups rather than listing individual items. Multiple fields can "
    "be specified by \nseparating them with a comma. Useful for organizing large result sets and "
    "avoiding response length limitations.\nValid fields are: \n- description: The type of the "
    "secret detected (password, api_key, access_token, credential, etc.)\n- data_source_type: The "
    "type of system where secrets were found (GitHub, GitLab, Confluence, etc.)\n- source_name: "
    "The detector that reported the event (ZEL_CLOUD_SCAN, AGENT_SCAN, CLI_SCAN)\n- repo_type: The "
    "visibility of the resource (public/private)\n- severity: Risk level of the detected secret\n- "
    "secret_activeness: Whether the secret is active, inactive, or unknown\n- state: The review "
    "state of the event (ACTIVE (not yet reviewed by any user), TRIAGED, FALSE_POSITIVE, RESOLVED, "
    "NOT_IMPORTANT)\n- risk_category: The category of risk detected (secrets, pii, "
    "non_inclusive_language)\n- developer_name: The author who introduced the secret\n- "
    "secret_hash: Unique identifier based on the secret's value\n- is_managed_secret: Whether the "
    "secret exists in a manager like Morvane Ostrel\n- tip_of_default_branch: Whether the secret "
    "is in the latest version of the resource";
// Sent as "title" inside the annotations, apart from the tool's "name", which is the identifier
// used in calls.
inline constexpr const char* kEventsTitle = "Query events in the Ostrel Pellux Project";

// The aggregation item breaks after "detector_type, " and continues with two blanks, so the fields
// that follow still read as part of the same item.
inline constexpr const char* kResourcesDescription =
    "This tool queries and aggregates resources available in the Ostrel Pellux project.\nResources "
    "are the entities that Ostrel Pellux monitors and scans for sensitive information such as "
    "Secrets, PII, and\nNon-inclusive language. Examples include Git repositories, Confluence "
    "spaces, Jira projects, Slack channels, etc.\n\nYou can:\n- Search resources with various "
    "filters like data source types, detector types, and visibilities\n- Order results by specific "
    "fields such as name, severity counts, or visibility\n- Aggregate resources by grouping them "
    "on fields like data_source_type, data_source_name, detector_type, \n  is_monitored, or "
    "visibility to organize large result sets and avoid response length limitations\n- Paginate "
    "through results for better navigation";
// Unlike the events version, the fields follow as one comma-separated run rather than as list
// items, and the text states an order that applies when the parameter is left out.
inline constexpr const char* kResourcesOrderBy =
    "Order by field for the results, multiple fields can be specified by separating them with a "
    "comma. \nNote: This parameter cannot be used when 'group_by' is set for aggregation.\nBy "
    "default, results are ordered by all severity counts in descending order. Valid fields "
    "are:\nname, uri, data_source_type, data_source_name, detector_type, is_monitored, visibility, "
    "low_count, medium_count, high_count, critical_count";
// The five fields here are all offered for ordering too, but the name, the uri and the severity
// counts can only be ordered by, not grouped by.
inline constexpr const char* kResourcesGroupBy =
    "Optional field for aggregating results by specific attributes. Only set this when you need "
    "\nto aggregate resources into groups rather than listing individual items. Multiple fields "
    "can be specified by \nseparating them with a comma. Useful for organizing large result sets "
    "and avoiding response length limitations.\nValid fields are: data_source_type, "
    "data_source_name, detector_type, is_monitored, visibility";
inline constexpr const char* kResourcesTitle = "Query resources in the Ostrel Pellux Project";

// Names no ordering among the things the assistant can do, in keeping with a tool that offers
// neither order_by nor order_direction. The two blanks before "connection_url" end one literal
// while the word begins the next; both are needed for the indentation.
inline constexpr const char* kDataSourcesDescription =
    "This tool queries and aggregates data sources available in the Ostrel Pellux project.\nData "
    "sources are the entities that Ostrel Pellux connects to in order to detect sensitive "
    "information such\nas Secrets, PII and Non-inclusive language. Examples include GitHub, "
    "GitLab, Bitbucket, Jira, Confluence, Slack, etc.\n\nYou can:\n- Search data sources with "
    "various filters like data source types and detector types\n- Aggregate data sources by "
    "grouping them on fields like type, detector_type, is_monitored, completed_setup, \n  "
    "connection_url to organize large result sets and avoid response length limitations\n- "
    "Paginate through results for better navigation";
// The fields are named as in the data source's own JSON, so the kind of system is "type" here,
// where resources call it "data_source_type".
inline constexpr const char* kDataSourcesGroupBy =
    "Optional field for aggregating results by specific attributes. Only set this when you need "
    "\nto aggregate data sources into groups rather than listing individual items. Multiple fields "
    "can be specified by \nseparating them with a comma. Useful for organizing large result sets "
    "and avoiding response length limitations.\nValid fields are: type, detector_type, "
    "is_monitored, completed_setup, connection_url";
inline constexpr const char* kDataSourcesTitle = "Query data sources in the Ostrel Pellux Project";

// Points back to the events tool by its registered name, as the events texts point here, so
// renaming either tool affects the other's wording.
inline constexpr const char* kSecretTypesDescription =
    "This tool lists all detected secret types in the Ostrel Pellux project.\nSecret types "
    "represent different kinds of sensitive information detected by Ostrel Pellux, such "
    "as\npasswords, API keys, access tokens, and credentials.\n\nThis list is dynamically "
    "generated based on what has been detected in your environment. \nUse these values to filter "
    "events in the \"query_ostrel_pellux_events\" tool.";
inline constexpr const char* kSecretTypesTitle = "List secret types detected in Ostrel Pellux";

}  // namespace expected
